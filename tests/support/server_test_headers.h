// The precompiled header of the test code that speaks to the server: the server's Asio and
// Beast header with the tests' own common headers.
#pragma once

#include "server/asio.h"
#include "support/test_headers.h"
