#pragma once
// The live sources' delegate and control interfaces moved to the sources' folder
// (engine/sources/SourceDelegates.h), which must not include the track handler's; this name stays
// for the handler's files until they include that header themselves.

#include "engine/sources/SourceDelegates.h"
