// The network tests' fixtures around a namespace of their own (OwnNetworkNamespace.h).
#pragma once

#include "ChildCheck.h"
#include "ChildProcess.h"
#include "EventCounter.h"
#include "OwnNetworkNamespace.h"
