// Moved to tests/fixtures; kept so that tests written against the old place still build.
#pragma once

#include "fixtures/test_dir.h"
