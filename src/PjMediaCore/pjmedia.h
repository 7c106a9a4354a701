#pragma once
// Media core: everything the engine includes.
#include "PjMediaCore/pjlib.h"
#include "PjMediaCore/pjmedia_base.h"
#include "PjMediaCore/pjmedia_codec.h"
#include "PjMediaCore/pjmedia_endpt.h"
