#pragma once
// The plug-in side of camera-card recording retrieval and the interfaces of
// the retrieval manager as the plug-in class calls them. The shipped module
// attaches no retrieval manager, so these calls stay inactive there.

#include "recordings/RimvaultTypes.h"
