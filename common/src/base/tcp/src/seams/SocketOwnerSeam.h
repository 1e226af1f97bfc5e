// Test seam of the socket diagnostics that tell who took a TCP connection: the answer of
// kernels that tell root (uid 0) as the owner of every socket no process holds yet (one
// still in its listener's queue), which the kernel of the machine that runs the tests may
// not give. Not part of the library's interface. Set it while no other thread asks.
#pragma once

namespace Vantle::socketOwnerSeam {

// True: CoIoMsgQDescriptor::findTcpAcceptor tells uid 0 for a socket whose inode is 0.
void setRootForUnheldSockets(bool on);

}  // namespace Vantle::socketOwnerSeam
