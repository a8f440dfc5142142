#pragma once
#include "foundation/util/Text.h"
#include <string>
