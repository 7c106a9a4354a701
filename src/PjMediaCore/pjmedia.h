#pragma once
// Media core: everything the engine includes.
#include "PjMediaCore/pjlib.h"
#include "PjMediaCore/pjmedia_base.h"
#include "PjMediaCore/pjmedia_codec.h"
#include "PjMediaCore/pjmedia_endpt.h"
#include "PjMediaCore/pjmedia_jbuf.h"
#include "PjMediaCore/pjmedia_rtp.h"
#include "PjMediaCore/pjmedia_sdp.h"
#include "PjMediaCore/pjmedia_stream.h"
#include "PjMediaCore/pjmedia_transport.h"
