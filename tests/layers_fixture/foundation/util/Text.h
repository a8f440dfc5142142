#pragma once
// A foundation header that reaches up into the RTP layer.
#include "media/live/Sink.h"
