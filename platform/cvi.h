// The run-time layer as one include.
#pragma once

#include "formatio.h"
#include "registry.h"
#include "rs232.h"
#include "userint.h"
#include "utility.h"
