#pragma once
// The camera's auxiliary PTZ commands (wiper, self test ...) as its PTZ
// explain reply lists them, and the camera's "Status" list.

#include "foundation/util/KaloResponse.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Most entries kept of one comma list from the camera (status keys, units,
// options); further entries are dropped.
constexpr std::size_t kMaxPtzListEntries = 64;

struct SAuxCommand
{
    // The camera's explain value of the command: the values it accepts.
    std::string optionText;
    // (lower-cased option, the camera's "<option>.Valid" text).
    std::vector<std::pair<std::string, std::string>> optionPairs;
    std::vector<std::string> units;
    // The value last reported by the camera's PTZ status, until it has been
    // passed to the host.
    std::string currentValue;
    // The lower-cased name is one of the camera's status keys.
    bool inStatus = false;
};

typedef std::unordered_map<std::string, SAuxCommand> AuxCommandMap;

// The auxiliary commands looked for, in this order.
extern const char* const PTZAuxCommandNames[2];

// "Status" split at commas, as written; empty when missing or empty.
std::unordered_set<std::string> ParseStatusKeys(const KaloResponseMap& reply);
// One record per name of PTZAuxCommandNames that the reply has.
AuxCommandMap ParseAuxCommands(const KaloResponseMap& reply, const std::unordered_set<std::string>& statusKeys);
// The table's own name text for name, or null when it is not in the table.
const char* FindAuxCommandName(const std::string& name);
