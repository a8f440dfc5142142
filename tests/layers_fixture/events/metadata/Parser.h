#pragma once
#include "control/imaging/MotionMask.h"
// Of control only the mask reader: a relative path is no way round that.
#include "../../control/imaging/Settings.h"
