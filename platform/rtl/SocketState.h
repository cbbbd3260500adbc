#pragma once
// Run-time layer: what the operating system knows of a connected stream
// socket (TCP or a local socket) without reading from it, for callers
// whose libraries hold the socket (a database client, for example) and
// that must know whether the peer is still there before they send.

namespace rtl {

/// True when the peer of the connected stream socket Handle has closed its
/// side, or the connection failed (reset): what is sent now never reaches
/// a peer that reads it. Never waits. False while the connection is open
/// both ways, and for a negative Handle or one that is no socket.
bool SocketPeerClosed(int Handle);

}  // namespace rtl
