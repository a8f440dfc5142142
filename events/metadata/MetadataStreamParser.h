#pragma once
// The camera's event stream in its three dialects, read one received chunk
// at a time into an SMetadataEventState:
//   stream mode: one XML document per line, lines ending in CR LF;
//   frames mode: whole documents, each starting with "<?xml";
//   alarm-text mode: JSON-like objects with "motion_alarm" and
//   "external_alarm_input<n>" entries.
// In every mode only the unfinished last document of a chunk is carried over
// to the next one; a broken document is skipped and reading goes on. Motion
// and input states are read whether or not the device has an analytics
// event processor; only the analytics calls need one.
//
// Results: MetadataParseResult. Nothing here logs; the stream's owner logs
// the results it is given.

#include "events/analytics/AnalyticRules.h"
#include "events/metadata/MetadataCarryOverBuffer.h"
#include "events/metadata/MetadataEventState.h"

namespace tinyxml2
{
class XMLElement;
}

// A message older than this many seconds turns a result of 0 into 1.
constexpr int64_t kMetadataAgeLimitSeconds = 120;

int ParseMetadataStream(SMetadataEventState& state, const char* data, unsigned length,
                        MetadataCarryOverBuffer& buffer, SAnalyticInputKey inputKey, bool heartbeatEnabled);
int ParseMetadataFrames(SMetadataEventState& state, const char* data, unsigned length,
                        MetadataCarryOverBuffer& buffer, SAnalyticInputKey inputKey, bool heartbeatEnabled);
int ParseAlarmText(SMetadataEventState& state, const char* data, unsigned length, MetadataCarryOverBuffer& buffer);

// Stream mode: reads the line at begin; returns where the next line starts,
// or end when the rest is kept.
const char* ParseNotificationDocument(SMetadataEventState& state, const char* begin, const char* end,
                                      SAnalyticInputKey inputKey, bool heartbeatEnabled);
// One whole document (frames mode: no analytics call). False when the text
// is not a NotificationMessage document.
bool ParseNotificationMessage(SMetadataEventState& state, const char* text, unsigned length,
                              SAnalyticInputKey inputKey, bool heartbeatEnabled);

// Reads a NotificationMessage root into the state: age, motion, inputs,
// heartbeat and, with analytics, the processor's part.
void ReadNotificationMessage(SMetadataEventState& state, const tinyxml2::XMLElement* root,
                             SAnalyticInputKey inputKey, bool heartbeatEnabled, bool analytics);

// Notes a result of a line or document: an overflow outranks a broken
// document, which outranks a bad mask, which outranks an incomplete tail.
void NoteMetadataResult(int& result, int code);
// Age of a message time against the metadata clock, in whole seconds (0 for
// a time in the future).
int64_t MessageAgeSeconds(int64_t timeNs);
