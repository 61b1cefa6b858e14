#pragma once
// Windows Sockets for the whole process. Their start count is one per process and unguarded
// (under Wine a start and an end made at once on two threads can lose a count), and an end that
// brings it to zero closes every socket of the process, another thread's included: a socket
// value closed under its owner is later closed again by it, and by then it may name anything.
// So the process starts them once, before its first thread, and never ends them; no component
// makes a start/end pair of its own.

namespace base {

// The process's one start of Windows Sockets (version 2.2), made by the first call and kept to
// the end of the process; later calls only give its result. 0 when they are started, else the
// error WSAStartup gave.
int StartWinsockForProcess();

}  // namespace base
