/*
 * Turns a server's authentication challenge into the Authorization value of later requests.
 * ParseChallenge splits the header into scheme and parameters and stores what the answer needs;
 * AuthorizationHeader then builds Basic text or a Digest response from that state and the
 * credentials. The challenge must be parsed, or set by setRealmAndNonce, before a header can be
 * made. The nonce and its use count are shared state: each Digest header with qop raises the
 * count, and a different nonce sets it back to zero.
 */
#include "media/live/Authenticator.h"

#include "foundation/util/StringUtil.h"
#include "media/live/RtspTolerances.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>

namespace
{
// Longest parameter value accepted, in bytes; a longer one makes ParseParams reject the whole
// challenge.
constexpr std::size_t kMaxChallengeValue = 1024;

// Packs three bytes into 24 bits and emits four 6-bit digits. A remainder of one or two bytes is
// padded with '=': "Man" gives "TWFu", "Ma" gives "TWE=", "M" gives "TQ==".
std::string Base64Encode(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i + 2 < n)
    {
        // The casts through uint8_t matter where char is signed: a byte of 0x80 or more would
        // otherwise sign-extend over its neighbours' bits.
        const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                           static_cast<uint8_t>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
        i += 3;
    }
    if (i + 1 == n)
    {
        const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    }
    else if (i + 2 == n)
    {
        const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A NUL counts as a break too. AuthorizationHeader uses this to keep its result on a single line.
bool HasLineBreak(const std::string& s)
{
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    return false;
}

// Quoted-string content with '"' and '\' escaped.
std::string Quote(const std::string& s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// auth-param list: name=token or name="quoted", comma separated.
bool ParseParams(const std::string& text, std::size_t pos, std::map<std::string, std::string>& out)
{
    const std::size_t n = text.size();
    while (pos < n)
    {
        while (pos < n && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ','))
            ++pos;
        if (pos >= n)
            break;
        std::size_t nameStart = pos;
        while (pos < n && text[pos] != '=' && text[pos] != ',' && text[pos] != ' ')
            ++pos;
        std::string name = ToLowerAscii(text.substr(nameStart, pos - nameStart));
        while (pos < n && text[pos] == ' ')
            ++pos;
        // A name without '=' is stored with an empty value and scanning goes on, so a bare word
        // does not fail the list.
        if (pos >= n || text[pos] != '=')
        {
            if (!name.empty())
                out[name] = "";
            continue;
        }
        ++pos;
        while (pos < n && text[pos] == ' ')
            ++pos;
        std::string value;
        if (pos < n && text[pos] == '"')
        {
            ++pos;
            bool closed = false;
            while (pos < n)
            {
                char c = text[pos++];
                // A backslash makes the next character literal, so an escaped quote joins the
                // value instead of closing it.
                if (c == '\\' && pos < n)
                    c = text[pos++];
                else if (c == '"')
                {
                    closed = true;
                    break;
                }
                value += c;
                if (value.size() > kMaxChallengeValue)
                    return false;
            }
            // The text ended inside the quotes, so the value may be cut short and the list is
            // refused.
            if (!closed)
                return false;
        }
        else
        {
            std::size_t start = pos;
            while (pos < n && text[pos] != ',' && text[pos] != ' ')
                ++pos;
            value = text.substr(start, pos - start);
            if (value.size() > kMaxChallengeValue)
                return false;
        }
        out[name] = value;
    }
    return true;
}
}  // namespace

// Gives an empty string when the digest call fails, for instance where the OpenSSL setup does not
// provide MD5.
std::string Md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

void Authenticator::setUsernameAndPassword(const std::string& username, const std::string& password,
                                           bool passwordIsMD5)
{
    m_username = username;
    m_password = password;
    m_passwordIsMD5 = passwordIsMD5;
}

void Authenticator::reset()
{
    m_scheme = kNone;
    m_realm.clear();
    m_nonce.clear();
    m_opaque.clear();
    m_algorithm.clear();
    m_qopAuth = false;
    m_stale = false;
    m_nonceCount = 0;
}

void Authenticator::setRealmAndNonce(const std::string& realm, const std::string& nonce)
{
    m_realm = realm;
    // The count belongs to one nonce; setting the same nonce again must let it run on.
    if (nonce != m_nonce)
        m_nonceCount = 0;
    m_nonce = nonce;
    // A Digest challenge needs a nonce, so an empty one selects Basic.
    m_scheme = nonce.empty() ? kBasic : kDigest;
}

// Members are written only after every check of the scheme has passed, so a refused challenge
// leaves the earlier one in force.
bool Authenticator::ParseChallenge(const std::string& headerValue)
{
    std::size_t pos = 0;
    while (pos < headerValue.size() && headerValue[pos] == ' ')
        ++pos;
    std::size_t end = pos;
    while (end < headerValue.size() && headerValue[end] != ' ')
        ++end;
    const std::string scheme = ToLowerAscii(headerValue.substr(pos, end - pos));
    std::map<std::string, std::string> params;
    if (!ParseParams(headerValue, end, params))
        return false;
    if (scheme == "basic")
    {
        // Reported as success because the stored Digest challenge can still be answered; its realm
        // and nonce stay untouched.
        if (m_scheme == kDigest)
            return true;  // keep the stronger one
        m_scheme = kBasic;
        m_realm = params["realm"];
        m_stale = false;
        return true;
    }
    if (scheme != "digest")
        return false;
    auto nonce = params.find("nonce");
    if (nonce == params.end() || nonce->second.empty())
        return false;
    // The comparison ignores case, and a missing algorithm counts as MD5.
    const std::string algorithm = ToLowerAscii(params["algorithm"]);
    if (!algorithm.empty() && algorithm != "md5")
        return false;
    bool qopAuth = false;
    auto qop = params.find("qop");
    const bool qopOffered = qop != params.end() && !qop->second.empty();
    if (qopOffered)
    {
        std::string q = ToLowerAscii(qop->second);
        std::size_t p = 0;
        // Splits the list at commas. For "auth-int, auth" the first token ends at 8, p becomes 9,
        // the second token is trimmed to "auth", and p becomes 15, past the size of 14, which ends
        // the loop.
        while (p <= q.size())
        {
            std::size_t c = q.find(',', p);
            if (c == std::string::npos)
                c = q.size();
            std::string token = q.substr(p, c - p);
            while (!token.empty() && token.front() == ' ')
                token.erase(token.begin());
            while (!token.empty() && token.back() == ' ')
                token.pop_back();
            if (token == "auth")
                qopAuth = true;
            p = c + 1;
        }
    }
    if (!transport::tolerance::DigestQopAnswerable(qopOffered, qopAuth))
        return false;
    // Runs before m_nonce is overwritten, since the comparison needs the old value. A repeated
    // challenge with the same nonce keeps counting.
    if (nonce->second != m_nonce)
        m_nonceCount = 0;
    m_scheme = kDigest;
    // Indexing the map yields an empty string for an absent parameter, so no value of the previous
    // challenge survives.
    m_realm = params["realm"];
    m_nonce = nonce->second;
    m_opaque = params["opaque"];
    // Stored in the server's own spelling, not the lower-cased copy, because AuthorizationHeader
    // echoes it.
    m_algorithm = params["algorithm"];
    m_qopAuth = qopAuth;
    m_stale = ToLowerAscii(params["stale"]) == "true";
    return true;
}

std::string Authenticator::computeDigestResponse(const std::string& method, const std::string& uri,
                                                 const std::string& nc, const std::string& cnonce) const
{
    // With passwordIsMD5 the stored password already is this first hash, so username and realm no
    // longer enter it; the hash must have been made for the realm in use.
    const std::string ha1 = m_passwordIsMD5 ? m_password : Md5Hex(m_username + ":" + m_realm + ":" + m_password);
    const std::string ha2 = Md5Hex(method + ":" + uri);
    if (m_qopAuth)
        return Md5Hex(ha1 + ":" + m_nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return Md5Hex(ha1 + ":" + m_nonce + ":" + ha2);
}

std::string Authenticator::AuthorizationHeader(const std::string& method, const std::string& uri)
{
    if (m_scheme == kNone || !HasCredentials())
        return std::string();
    // These values end up in the header or in the encoded credentials; a line break in one of them
    // gives an empty result instead of a header.
    if (HasLineBreak(m_username) || HasLineBreak(m_password) || HasLineBreak(uri) || HasLineBreak(m_realm) ||
        HasLineBreak(m_nonce) || HasLineBreak(m_opaque))
        return std::string();
    if (m_scheme == kBasic)
    {
        // Basic has to send the password itself, which cannot be recovered from its hash.
        if (m_passwordIsMD5)
            return std::string();
        return "Basic " + Base64Encode(m_username + ":" + m_password);
    }
    std::string header = "Digest username=" + Quote(m_username) + ", realm=" + Quote(m_realm) +
                         ", nonce=" + Quote(m_nonce) + ", uri=" + Quote(uri);
    if (m_qopAuth)
    {
        // Raised before use, so the first request on a nonce sends 00000001 and the second
        // 00000002.
        ++m_nonceCount;
        // Eight hex digits, enough for any 32-bit count, plus the terminating NUL.
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", m_nonceCount);
        std::string cnonce = m_cnonce;
        if (cnonce.empty())
        {
            // Eight random bytes become 16 hex digits, fresh for each header. If the generator
            // fails, no header is made, though the count has already moved on.
            unsigned char random[8] = {};
            if (RAND_bytes(random, sizeof random) != 1)
                return std::string();
            static const char* hex = "0123456789abcdef";
            for (unsigned char b : random)
            {
                cnonce += hex[b >> 4];
                cnonce += hex[b & 0xF];
            }
        }
        // The server recomputes the hash from the nc and cnonce it receives, so the same strings
        // must go into the response and the fields below.
        header += ", response=" + Quote(computeDigestResponse(method, uri, nc, cnonce));
        header += ", qop=auth, nc=";
        header += nc;
        header += ", cnonce=" + Quote(cnonce);
    }
    else
    {
        // Without qop the hash covers neither count nor client nonce, so both are passed empty and
        // left out of the header.
        header += ", response=" + Quote(computeDigestResponse(method, uri, std::string(), std::string()));
    }
    if (!m_algorithm.empty())
        header += ", algorithm=" + m_algorithm;
    if (!m_opaque.empty())
        header += ", opaque=" + Quote(m_opaque);
    return header;
}
