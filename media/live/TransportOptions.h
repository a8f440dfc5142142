#pragma once
// The options a transport is made with: key=value pairs, comma separated
// in the text form ("IP=V4,Protocol=tcp,RBuffSize=50000"). Keys are
// case-sensitive; Upsert replaces a present key in place, so the order of
// first appearance is kept.

#include <string>
#include <utility>
#include <vector>

namespace transport
{

class Options
{
public:
    Options() = default;
    explicit Options(const std::string& text);
    void Upsert(const std::string& key, const std::string& value);
    bool Find(const std::string& key, std::pair<std::string, std::string>& entry) const;
    bool Find(const std::string& key, std::string& value) const;
    std::string ToString() const;
    const std::vector<std::pair<std::string, std::string>>& Entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

}  // namespace transport
