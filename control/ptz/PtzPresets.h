#pragma once
// The camera's presets of one image source ("Kalo/presets.cgi").

#include "control/ptz/PtzMarks.h"

class CPTZPresets : public CPTZMarks
{
public:
    // Sends the presets read at once.
    CPTZPresets(const std::string& imageSourceId, kalo3::IPtzDevice* device);

    // "GotoPresetMark": reads the whole table again.
    void ReadMarks();
    // Host configuration and opcode 58: creates, renames or re-stores a
    // preset (encodedName URL-encoded, may be empty).
    void Set(int number, const std::string& encodedName);
    void Create(int number, const std::string& encodedName);
    void Update(int number, const std::string& encodedName);
    void Goto(int number);
    void Remove(int number);

    bool HandleChangeReply(const char* reply, unsigned length, const char* name);
    bool HandleRemoveReply(const char* reply, unsigned length);
};
