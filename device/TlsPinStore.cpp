/*
 * Remembers one public key pin per device number, in memory and in an XML file.
 * PublicKeyPinFromPem and ReadPeerPublicKeyPin produce the pin text, Record stores it, and Find
 * returns it only while host, port and credentials still match. The map is loaded when the store
 * is built, and each change rewrites the whole file through Save. Callers reach the shared store
 * through TlsPinStore, which rebuilds it when the configured path changes.
 */
#include "device/TlsPinStore.h"

#include "device/DeviceEnvironment.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/Log.h"
#include "plugin/host/XmlWriter.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <tinyxml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace
{

// Used when the environment gives no path; being relative, it depends on the working directory.
const char* const kDefaultPinFile = "corvane3-pins.xml";

std::string Base64(const unsigned char* data, size_t length)
{
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. A 32-byte digest needs 4 * 11 + 1 = 45 bytes and gives 44 characters.
    std::vector<unsigned char> out(4 * ((length + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), data, static_cast<int>(length));
    return n > 0 ? std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n)) : std::string();
}

std::string Identity(const SHttpCredentials& credentials)
{
    // The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // give the same digest.
    const std::string text = credentials.username + '\n' + credentials.password;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return Base64(digest, sizeof(digest));
}

} // namespace

std::string PublicKeyPinFromPem(const std::string& pem)
{
    // The BIO reads pem in place without copying, so the string has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return std::string();
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert)
        return std::string();
    // A borrowed pointer that belongs to the certificate; freeing it here would release it twice.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (!key)
        return std::string();
    // Null makes i2d_PUBKEY allocate the buffer, which is why OPENSSL_free follows. Only the key
    // is hashed, so a renewed certificate with the same key keeps its pin.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0 || !der)
        return std::string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    return "sha256//" + Base64(digest, sizeof(digest));
}

std::string ReadPeerPublicKeyPin(CURL* handle)
{
    if (!handle)
        return std::string();
    struct curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
        return std::string();
    // The first certificate is the peer's own.
    for (struct curl_slist* item = info->certinfo[0]; item; item = item->next)
    {
        const std::string field = item->data ? item->data : "";
        // curl lists each certificate as "name:value" lines; the PEM text starts after the five
        // characters of "Cert:".
        if (field.compare(0, 5, "Cert:") == 0)
            return PublicKeyPinFromPem(field.substr(5));
    }
    return std::string();
}

CTlsPinStore::CTlsPinStore(const std::string& path) : m_path(path) { Load(); }

// A file that is absent or does not parse leaves the store empty, which is also the normal first
// start.
void CTlsPinStore::Load()
{
    m_entries.clear();
    TiXmlDocument document;
    // Byte for byte, as it was written (host names come from the host).
    if (!document.LoadFile(m_path.c_str(), TIXML_ENCODING_LEGACY))
        return;
    const TiXmlElement* root = document.RootElement();
    if (!root)
        return;
    for (const TiXmlElement* e = root->FirstChildElement("Pin"); e; e = e->NextSiblingElement("Pin"))
    {
        int number = 0, port = 0;
        const char* host = e->Attribute("Host");
        const char* identity = e->Attribute("Identity");
        const char* pin = e->Attribute("Key");
        // An incomplete entry, or one with a device number outside 1 to 256, is skipped without
        // giving up the rest. If a number occurs twice, the later entry wins.
        if (e->QueryIntAttribute("Device", &number) != TIXML_SUCCESS || number < 1 || number > 256 ||
            e->QueryIntAttribute("Port", &port) != TIXML_SUCCESS || !host || !identity || !pin)
            continue;
        SEntry entry;
        entry.host = host;
        entry.port = static_cast<unsigned>(port);
        entry.identity = identity;
        entry.pin = pin;
        m_entries[static_cast<uint32_t>(number)] = entry;
    }
}

bool CTlsPinStore::Save() const
{
    TiXmlDocument document;
    TiXmlElement root("Pins");
    for (const auto& pair : m_entries)
    {
        TiXmlElement e("Pin");
        e.SetAttribute("Device", static_cast<int>(pair.first));
        e.SetAttribute("Host", pair.second.host);
        e.SetAttribute("Port", static_cast<int>(pair.second.port));
        e.SetAttribute("Identity", pair.second.identity);
        e.SetAttribute("Key", pair.second.pin);
        root.InsertEndChild(e);
    }
    document.InsertEndChild(root);
    const std::string text = PrintXmlStored(document);

    // Written owner-only beside the final name, then moved over it.
    const std::string temporary = m_path + ".pending";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        LogMessage(LogWarning, "TLS pin store: cannot write %s.", temporary.c_str());
        return false;
    }
    // The mode given to open applies only when the file is created; a leftover temporary file
    // would keep its old permissions.
    fchmod(fd, S_IRUSR | S_IWUSR);
    size_t written = 0;
    // write may take only part of the text, so it repeats from where it stopped. An error leaves
    // written short, which the check below turns into a failure.
    while (written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that the final name is not moved onto data still waiting to be
    // written. On failure the previous pin file stays as it was.
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(temporary.c_str(), m_path.c_str()) != 0)
    {
        LogMessage(LogWarning, "TLS pin store: cannot write %s.", m_path.c_str());
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string CTlsPinStore::Find(uint32_t deviceNumber, const SDeviceAddress& address,
                               const SHttpCredentials& credentials)
{
    auto it = m_entries.find(deviceNumber);
    if (it == m_entries.end())
        return std::string();
    // One difference is enough: a device moved from port 443 to 8443 loses its pin, in the file
    // too, and moving it back does not restore it.
    if (it->second.host != address.host || it->second.port != address.port ||
        it->second.identity != Identity(credentials))
    {
        m_entries.erase(it);
        Save();
        return std::string();
    }
    return it->second.pin;
}

void CTlsPinStore::Record(uint32_t deviceNumber, const SDeviceAddress& address, const SHttpCredentials& credentials,
                          const std::string& pin)
{
    // Creates the entry or overwrites the existing one, so a device has a single pin. It applies
    // in memory even if Save fails.
    SEntry& entry = m_entries[deviceNumber];
    entry.host = address.host;
    entry.port = address.port;
    entry.identity = Identity(credentials);
    entry.pin = pin;
    Save();
}

void CTlsPinStore::Forget(uint32_t deviceNumber)
{
    // The file is rewritten only if there was something to remove.
    if (m_entries.erase(deviceNumber) > 0)
        Save();
}

CTlsPinStore& TlsPinStore()
{
    static std::unique_ptr<CTlsPinStore> store;
    static std::string path;
    const std::string wanted =
        DeviceEnvironment().pinStorePath.empty() ? kDefaultPinFile : DeviceEnvironment().pinStorePath;
    if (!store || path != wanted)
    {
        path = wanted;
        // Replacing the store destroys the previous one, so a reference obtained earlier must not
        // be kept across a path change; fetch it anew for each use.
        store.reset(new CTlsPinStore(path));
    }
    return *store;
}

void ForgetDevicePin(uint32_t deviceNumber) { TlsPinStore().Forget(deviceNumber); }
