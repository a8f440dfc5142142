// Camera reply reader: whatever the camera sends, the reply splits into
// pairs and error lines that print back as a reply which reads the same.
#include "foundation/util/KaloResponse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// std::stoi skips leading white space and ignores trailing text, so "12abc" gives 12. Text without
// a leading number and numbers outside int both throw, and the default stands in for them.
int ReferenceInt(const std::string& text, int defaultValue)
{
    try
    {
        return std::stoi(text);
    }
    catch (const std::exception&)
    {
        return defaultValue;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The form without a length finds its end by the terminator, which the fuzzer's bytes lack. A
    // zero byte inside the input ends that form early, so the form with a length must stop there
    // too for the results to match.
    std::vector<char> body(data, data + size);
    body.push_back('\0');

    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, body.data());

    KaloResponseMap lengthValues;
    std::vector<std::string> lengthErrors;
    ParseKaloResponse(lengthValues, lengthErrors, reinterpret_cast<const char*>(data), size);
    Check(values == lengthValues && errors == lengthErrors, "both forms read alike");
    Check(HoldsKaloErrorLine(reinterpret_cast<const char*>(data), size) == !errors.empty(),
          "the error-line check agrees with the reader");

    for (const std::string& line : errors)
    {
        // The explicit length 3 keeps the zero byte in the searched set; a plain literal would end
        // before it.
        Check(!line.empty() && line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
              "error line is one line");
        Check(line.find("[Error ") != std::string::npos, "error line holds the error pattern");
    }

    std::string printed;
    for (const std::string& line : errors)
        printed += line + "\r\n";
    for (const auto& pair : values)
    {
        // Only keys are barred from holding '=', so the first one in a printed line is the split:
        // key "a" with value "b=c" prints as "a=b=c".
        Check(pair.first.find_first_of(std::string("=\r\n\0", 4)) == std::string::npos, "key is clean");
        Check(pair.second.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "value is one line");
        printed += pair.first + "=" + pair.second + "\r\n";
        // Both sides get the same default, so they must also agree on which values are unreadable.
        Check(GetResponseInt(values, pair.first, -77) == ReferenceInt(pair.second, -77), "int reads like stoi");
    }

    std::vector<char> again(printed.begin(), printed.end());
    again.push_back('\0');
    KaloResponseMap values2;
    std::vector<std::string> errors2;
    ParseKaloResponse(values2, errors2, again.data());
    Check(values2 == values, "printed pairs read back equal");
    Check(errors2 == errors, "printed error lines read back equal");

    // The grouped reader sees the same error lines and only pairs of the map.
    std::map<std::string, KaloResponseMap> groups;
    std::vector<std::string> groupErrors;
    std::vector<char> body2(data, data + size);
    body2.push_back('\0');
    // The prefixes overlap on purpose: a key such as "Stream.A" matches all three.
    ParseKaloResponseOrdered(groups, groupErrors, body2.data(), {"Stream.", "S", ""});
    Check(groupErrors == errors, "grouped reader sees the same errors");
    std::size_t grouped = 0;
    for (const auto& group : groups)
        grouped += group.second.size();
    // A key lost makes the sum too small, and a key put in two groups makes it too large.
    Check(grouped == values.size(), "empty prefix takes every pair, each key in one group");
    return 0;
}
