#include "tests/fixture.h"
TempDir::TempDir() {}
TempDir::~TempDir() {}
