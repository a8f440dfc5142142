#pragma once
// Public keys of camera TLS certificates, pinned on the first successful
// HTTPS exchange with a device (trust on first use) and kept in an
// owner-only file beside the module's configuration file. A pin belongs to a
// device number and the address, port and credentials it was recorded with;
// a change of any of them forgets it.

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>

struct SDeviceAddress;
struct SHttpCredentials;

class CTlsPinStore
{
public:
    explicit CTlsPinStore(const std::string& path);

    // The pin of the device, or "" when none is recorded for exactly this
    // address, port and credentials (a stale entry is forgotten).
    std::string Find(uint32_t deviceNumber, const SDeviceAddress& address, const SHttpCredentials& credentials);
    void Record(uint32_t deviceNumber, const SDeviceAddress& address, const SHttpCredentials& credentials,
                const std::string& pin);
    void Forget(uint32_t deviceNumber);

private:
    struct SEntry
    {
        std::string host;
        unsigned port = 0;
        std::string identity; // digest of the credentials, never the password
        std::string pin;
    };
    void Load();
    bool Save() const;

    std::string m_path;
    std::map<uint32_t, SEntry> m_entries;
};

// The process's pin store (path from the device environment).
CTlsPinStore& TlsPinStore();

// Drops the pin of a device the host deleted.
void ForgetDevicePin(uint32_t deviceNumber);

// "sha256//<base64 of the SHA-256 of the public key>" of the peer
// certificate of the handle's last transfer (CURLOPT_CERTINFO must have been
// set); "" when none is known.
std::string ReadPeerPublicKeyPin(CURL* handle);
// The same for a PEM certificate text.
std::string PublicKeyPinFromPem(const std::string& pem);
