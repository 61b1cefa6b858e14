#pragma once

// Starts, on threads of their own, the slow first uses of the machine that the first steps of
// a run wait for, so that they overlap the start-up steps instead of lengthening them. The
// steps themselves and their order stay as they are: each still does its own call, which then
// finds the work done or waits for its end.
void StartWarmUp();
