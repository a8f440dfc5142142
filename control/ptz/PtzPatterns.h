#pragma once
// The camera's patterns of one image source ("Kalo/patterns.cgi"). A camera
// whose pattern 1 is named "apple peel" keeps it as its own: the host then
// counts patterns from camera pattern 2 (host n is camera n + 1), never sees
// pattern 1, and its pattern stop plays it.

#include "control/ptz/PtzMarks.h"

class TiXmlElement;

class CPTZPatterns : public CPTZMarks
{
public:
    // Sends the patterns read at once.
    CPTZPatterns(const std::string& imageSourceId, kalo3::IPtzDevice* device);

    // "ReadPatternMarks".
    void ReadMarks();
    // Host pattern numbers; a number that has no camera number is refused
    // with a log line.
    void Play(int number);
    void BeginRecord(int number);
    void EndRecord();

    bool HandleReadReply(const char* reply, unsigned length);
    bool HandleBeginRecordReply(const char* reply, unsigned length);

    // The host's Patterns element; no camera request. Always true.
    bool ApplyXml(const TiXmlElement* patterns);
    void WriteXml(TiXmlElement* patterns) const;

    bool IsApplePeel() const { return m_applePeel; }

private:
    // The camera number of host number n; false when there is none.
    bool CameraNumber(int host, int* camera) const;

    bool m_applePeel;
};
