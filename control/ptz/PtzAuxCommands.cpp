/*
 * Turns the camera's parsed PTZ reply into lookup data for the aux commands. The set from
 * ParseStatusKeys has to be made first, because ParseAuxCommands uses it to decide which commands
 * are marked as part of the camera's status. FindAuxCommandName matches a single name against the
 * same table that drives the parsing.
 */
#include "control/ptz/PtzAuxCommands.h"

#include "foundation/util/StringUtil.h"

#include <cstring>

const char* const PTZAuxCommandNames[2] = {"PanShakeToDry", "UnitTest"};

namespace
{

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> pieces = SplitString(text, ',');
    if (pieces.size() > kMaxPtzListEntries)
        pieces.resize(kMaxPtzListEntries);
    return pieces;
}

} // namespace

std::unordered_set<std::string> ParseStatusKeys(const KaloResponseMap& reply)
{
    std::unordered_set<std::string> keys;
    const auto found = reply.find("Status");
    if (found == reply.end() || found->second.empty())
        return keys;
    for (const std::string& key : SplitList(found->second))
        keys.insert(key);
    return keys;
}

AuxCommandMap ParseAuxCommands(const KaloResponseMap& reply, const std::unordered_set<std::string>& statusKeys)
{
    AuxCommandMap commands;
    for (const char* name : PTZAuxCommandNames)
    {
        const auto found = reply.find(name);
        if (found == reply.end())
            continue;
        // A command the reply names with an empty value still gets a record, with no options and
        // inStatus false.
        SAuxCommand command;
        if (!found->second.empty())
        {
            command.optionText = found->second;
            const auto units = reply.find(std::string(name) + ".units");
            if (units != reply.end() && !units->second.empty())
                command.units = SplitList(units->second);
            for (const std::string& option : SplitList(found->second))
            {
                const auto valid = reply.find(option + ".Valid");
                // An option without a ".Valid" entry keeps its place with an empty text.
                command.optionPairs.emplace_back(ToLowerAscii(option), valid != reply.end() ? valid->second : std::string());
            }
            command.inStatus = statusKeys.count(ToLowerAscii(name)) != 0;
        }
        commands[name] = command;
    }
    return commands;
}

const char* FindAuxCommandName(const std::string& name)
{
    // The match is case-sensitive, and the result points to static text that outlives name.
    for (const char* known : PTZAuxCommandNames)
        if (name == known)
            return known;
    return nullptr;
}
