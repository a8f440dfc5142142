#pragma once
#include "device/Hub.h"
