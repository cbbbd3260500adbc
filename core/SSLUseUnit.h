#pragma once
// SSLUseUnit: TLS sessions over a socket handle. The socket class runs all
// its encrypted traffic through these calls.

#include <string>

namespace SSLUnit {
struct nxt_SSL;
struct nxt_SSL_CTX;
}  // namespace SSLUnit

namespace SSLUseUnit {

/// A new session on the context; none (nullptr) when it cannot be made.
SSLUnit::nxt_SSL* SSLNew(SSLUnit::nxt_SSL_CTX* ctx);
/// Binds the session to the socket handle (-1 detaches it). True on success.
bool SSLSetSocket(SSLUnit::nxt_SSL* ssl, int Socket);
/// Server and client handshakes; above 0 on success. pTrace, when given,
/// receives the handshake trace.
int SSLAccept(SSLUnit::nxt_SSL* ssl, std::string* pTrace);
int SSLConnect(SSLUnit::nxt_SSL* ssl, std::string* pTrace);
/// Bytes moved; 0 on failure.
int SSLRead(SSLUnit::nxt_SSL* ssl, void* Buffer, int Count);
int SSLWrite(SSLUnit::nxt_SSL* ssl, const void* Buffer, int Count);
/// True when decrypted bytes are pending or the socket becomes readable
/// within TimeOut ms.
bool SSLWaitForData(SSLUnit::nxt_SSL* ssl, int TimeOut);
/// Shuts the session down and frees it.
void SSLFree(SSLUnit::nxt_SSL* ssl);

}  // namespace SSLUseUnit
