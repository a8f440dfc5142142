/*
 * Walks the text piece by piece and decodes each one straight into a new record; the string
 * overload runs the same loop and hands back its records without the success flag.
 */
#include "media/live/SPropParameterSets.h"

#include "media/live/Base64.h"

bool parseSPropParameterSets(const char* text, std::size_t length, std::vector<SPropRecord>& records)
{
    records.clear();
    if (text == nullptr || length > kSPropTextMax)
        return false;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t end = start;
        while (end < length && text[end] != ',')
            ++end;
        // Checked before the append, so 64 pieces pass and a 65th empties the result.
        if (records.size() == kSPropRecordsMax)
        {
            records.clear();
            return false;
        }
        SPropRecord record;
        if (!base64Decode(text + start, end - start, record.bytes, true))
            record.bytes.clear();
        records.push_back(std::move(record));
        // A trailing comma leaves start equal to length, so one last empty record follows.
        if (end >= length)
            break;
        start = end + 1;
    }
    return true;
}

std::vector<SPropRecord> parseSPropParameterSets(const std::string& text)
{
    std::vector<SPropRecord> records;
    parseSPropParameterSets(text.data(), text.size(), records);
    return records;
}
