#pragma once
// Media core: everything the engine includes.
#include "PjMediaCore/pjlib.h"
#include "PjMediaCore/pjmedia_audiodev.h"
#include "PjMediaCore/pjmedia_conf.h"
#include "PjMediaCore/pjmedia_snd_port.h"
#include "PjMediaCore/pjsua.h"
#include "PjMediaCore/pjmedia_base.h"
#include "PjMediaCore/pjmedia_codec.h"
#include "PjMediaCore/pjmedia_endpt.h"
