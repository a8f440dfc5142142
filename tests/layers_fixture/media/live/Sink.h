#pragma once
#include "../../foundation/util/Clock.h"
