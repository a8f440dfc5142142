#pragma once
// Parsers of a stream's "GetStreamConfiguration" reply (an explain of the
// stream's token group). The stream context calls the four of them in the
// order codec, resolution, frame rate, quality on every reply; each reads its
// keys into the CStreamConfig, logs what it found and reports a missing or
// unusable value as the stream's status (StatusBadCodec .. StatusBadQuality).
// A parser never stops the next one. An unusable quality level list lets
// ParseExplainOptions' std::invalid_argument through to the reply handler.

#include "foundation/util/KaloResponse.h"
#include "foundation/util/Log.h"

#include <boost/function.hpp>

#include <string>
#include <vector>

class CStreamConfig;

typedef boost::function<void(int)> StreamStatusCallback;
// Receives the level and the finished text (log prefix + message); the text
// is camera data and must reach the log as "%s".
typedef boost::function<void(LogLevel, const std::string&)> StreamLogCallback;

void ParseCameraCodec(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                      const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log);
void ParseCameraResolution(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                           const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log);
void ParseCameraFramerate(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                          const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log);
void ParseCameraQuality(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                        const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log);

// One pass of the quality parser for the standard 5 or 6: that codec's level
// names, then the current codec's quality.
void ParseCodecQuality(const KaloResponseMap& reply, int standard, CStreamConfig& config,
                       const std::string& logPrefix, const std::string& token, const StreamStatusCallback& status,
                       const StreamLogCallback& log);

// For the reply to a stream update ("SetStreamConfig"): a camera that refuses
// it answers with "[Error n]" lines. Logs the first of them at level 75 as
// "<prefix>Camera refused <request>: <line>", reports `statusValue` and
// returns true; returns false (nothing logged) when there is no error line.
bool ReportCameraRefusal(const std::vector<std::string>& errorLines, const std::string& logPrefix,
                         const std::string& request, int statusValue, const StreamStatusCallback& status,
                         const StreamLogCallback& log);
