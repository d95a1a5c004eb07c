// Must fail under -Werror=thread-safety: Read touches the guarded field with no lock, and
// Add calls a function that needs the lock without taking it.
#include "tests/sync/locked_counter.hpp"

void LockedCounter::Add() { AddHeld(); }

int LockedCounter::Read() { return value_; }
