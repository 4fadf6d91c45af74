// Everything a driver builds on.
#pragma once

#include "io_framebuffer.h"
#include "io_lock.h"
#include "io_log.h"
#include "io_memory.h"
#include "io_registry.h"
#include "io_service.h"
#include "io_user_client.h"
#include "io_work_loop.h"
#include "kernel_types.h"
#include "os_collections.h"
#include "os_object.h"
#include "personality.h"
