/*
 * Parses comma-separated options into an ordered list and writes them back as text. The
 * constructor passes non-empty items to Upsert, so a repeated key keeps its first position and its
 * last value; both Find overloads and ToString read that same list.
 */
#include "media/live/TransportOptions.h"

namespace transport
{

Options::Options(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size())
    {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty())
            continue;
        // The first '=' splits the item, so "a=b=c" gives key "a" and value "b=c". An item without
        // one, such as "x", gets an empty value and comes back from ToString as "x=".
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            Upsert(item, std::string());
        else
            Upsert(item.substr(0, eq), item.substr(eq + 1));
    }
}

void Options::Upsert(const std::string& key, const std::string& value)
{
    for (auto& e : m_entries)
    {
        if (e.first == key)
        {
            e.second = value;
            return;
        }
    }
    m_entries.emplace_back(key, value);
}

bool Options::Find(const std::string& key, std::pair<std::string, std::string>& entry) const
{
    for (const auto& e : m_entries)
    {
        if (e.first == key)
        {
            entry = e;
            return true;
        }
    }
    return false;
}

bool Options::Find(const std::string& key, std::string& value) const
{
    std::pair<std::string, std::string> e;
    if (!Find(key, e))
        return false;
    value = e.second;
    return true;
}

std::string Options::ToString() const
{
    std::string out;
    for (const auto& e : m_entries)
    {
        if (!out.empty())
            out += ',';
        out += e.first + "=" + e.second;
    }
    return out;
}

}  // namespace transport
