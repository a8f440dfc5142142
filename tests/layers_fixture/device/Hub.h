#pragma once
#include "plugin/ipDevice.h"
#include <plugin/Manager.h>
