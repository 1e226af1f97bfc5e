// The whole client API: every public header.
#pragma once

#include "Vantle/VantleAudioFormat.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleDictionary.h"
#include "Vantle/VantleExport.h"
#include "Vantle/VantleFrameId.h"
#include "Vantle/VantleMetaData.h"
#include "Vantle/VantleNodeEvent.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleServerHandle.h"
#include "Vantle/VantleServerId.h"
#include "Vantle/VantleServerInfo.h"
#include "Vantle/VantleStr.h"
#include "Vantle/VantleStrList.h"
