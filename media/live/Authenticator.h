#pragma once
// RTSP credentials and the Authorization header they produce.
//
// Basic (RFC 7617) when the server's challenge is Basic; Digest (RFC 2617)
// when it is Digest: with qop=auth the response uses nc/cnonce, without qop it
// is the RFC 2069 form (transport::tolerance::DigestQopAnswerable). Only algorithm MD5
// (or none) is accepted.
// Credentials never leave this object except inside the header text.

#include <cstdint>
#include <string>

class Authenticator
{
public:
    enum EScheme
    {
        kNone = 0,
        kBasic = 1,
        kDigest = 2
    };

    Authenticator() = default;
    Authenticator(const std::string& username, const std::string& password) { setUsernameAndPassword(username, password); }

    // passwordIsMD5: password is already MD5(user:realm:password) in hex.
    void setUsernameAndPassword(const std::string& username, const std::string& password, bool passwordIsMD5 = false);
    const std::string& username() const { return m_username; }
    bool HasCredentials() const { return !m_username.empty() || !m_password.empty(); }

    // Takes the value of one WWW-Authenticate header. Returns false for a
    // scheme or algorithm we cannot answer. A Digest challenge replaces a
    // Basic one; with several headers the caller offers each in turn.
    bool ParseChallenge(const std::string& headerValue);
    // stale=true in the last Digest challenge (the nonce expired; retrying
    // with the same credentials is right).
    bool IsStale() const { return m_stale; }
    EScheme Scheme() const { return m_scheme; }
    const std::string& realm() const { return m_realm; }
    const std::string& nonce() const { return m_nonce; }
    void setRealmAndNonce(const std::string& realm, const std::string& nonce);
    void reset();  // forgets the challenge, keeps the credentials

    // The Authorization header value for a request, "" when there is no
    // challenge or no credentials.
    std::string AuthorizationHeader(const std::string& method, const std::string& uri);
    // The bare Digest response (32 hex digits), as RFC 2617 3.2.2.1 computes it.
    std::string computeDigestResponse(const std::string& method, const std::string& uri, const std::string& nc,
                                      const std::string& cnonce) const;

    // For tests: fixes the client nonce.
    void SetClientNonce(const std::string& cnonce) { m_cnonce = cnonce; }

private:
    std::string m_username;
    std::string m_password;
    bool m_passwordIsMD5 = false;
    EScheme m_scheme = kNone;
    std::string m_realm;
    std::string m_nonce;
    std::string m_opaque;
    std::string m_algorithm;
    bool m_qopAuth = false;
    bool m_stale = false;
    uint32_t m_nonceCount = 0;
    std::string m_cnonce;
};

// MD5 of data as 32 lower-case hex digits.
std::string Md5Hex(const std::string& data);
