/*
 * Keeps the camera devices and runs the loop that serves their sockets, the HTTP transfers, the
 * timed tasks and the host's messages. Start applies the stored configuration; Run then repeats
 * passes in which HandleMessage applies the host's documents and PollOnce gathers descriptors,
 * waits, lets the devices work and ticks them. A reported change ends in SendDevices, which
 * composes the description, saves it when its text is new and sends it to the host. The device
 * slots, the analytics configuration and the cached description are shared by these steps.
 * OnPosted and Stop only signal the wake descriptor (Stop after raising its flag), which ends a
 * wait in progress.
 */
#include "plugin/ipManager.h"
#include "foundation/util/DescriptorSet.h"

#include "events/analytics/AnalyticRules.h"
#include "events/analytics/AnalyticsXml.h"
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/util/DescriptorLimit.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"
#include "plugin/DescriptionDocuments.h"
#include "plugin/HostDocumentBounds.h"
#include "plugin/RimvaultPlugIn.h"
#include "plugin/XmlFileStore.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/ipDevice.h"
#include "plugin/ipPluginInstance.h"

#include <curl/curl.h>
#include <tinyxml.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace
{

// Looked up as the root of the stored file, of configuration documents and of write documents; a
// document without it is ignored without a log line.
const char* const kRootElement = "Orvedo";

// UTC milliseconds; 5 s and 250000000 ns give 5250. This clock can jump when the system time is
// set, so PollOnce uses it only for Tick, while waits and intervals are measured with the
// executor's Now().
int64_t RealWallClockMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The plug-in ID as stream extraction into an unsigned 32-bit number reads
// it (strtol's blanks, a sign, text after the digits ignored; a negative
// value wraps as unsigned arithmetic does, a magnitude beyond 32 bits is not
// read), compared with id.
constexpr SIntegerRules kIdRules = LeadingIntegerRules(-static_cast<long long>(UINT32_MAX), UINT32_MAX);

// Callers skip an element that fails this test together with its children. The cast wraps modulo
// 2^32, so an ID of "-1" matches a plug-in ID of 4294967295.
bool PassesIdTest(const TiXmlElement* element, uint32_t id)
{
    long long value = 0;
    return ReadInteger(element->Attribute("ID"), kIdRules, value) && static_cast<uint32_t>(value) == id;
}

// A 32-bit integer as the host's SecondsPerConnect is read: false for a
// missing attribute or text that is not a number within the int32 range.
bool ExtractInt(const char* text, int32_t& out)
{
    return ReadInteger(text, kLeadingInt32, out);
}

// The common number reader as a signed 64-bit value; false for a missing
// attribute or text that is not a number.
bool ReadNumber(const char* text, int64_t& out)
{
    return ReadInteger(text, kLeadingInt64, out);
}

// ReadNumber within low..high; fallback for a missing, unreadable or
// out-of-range value.
int64_t ReadNumberOr(const char* text, int64_t low, int64_t high, int64_t fallback)
{
    // The bounds belong to the reading rules, so a value outside them yields the fallback and is
    // not clamped: "300" read within 0..255 with fallback 0 gives 0, not 255.
    int64_t value = 0;
    return ReadInteger(text, LeadingIntegerRules(low, high), value) ? value : fallback;
}

// "Number" as an integer attribute; 0 when missing or unreadable.
int DeviceNumberOf(const TiXmlElement* element)
{
    // Device numbers start at 1, so the 0 for a failed read falls out of the callers' range checks
    // and needs no error path of its own.
    int number = 0;
    if (element->QueryIntAttribute("Number", &number) != TIXML_SUCCESS)
        return 0;
    return number;
}

// Counts Device elements without looking at plug-in IDs, numbers or duplicates, so the result may
// exceed the devices ApplyConfig really creates. It only sizes the limits before they exist.
std::size_t CountStoredDevices(const TiXmlElement* root)
{
    std::size_t count = 0;
    for (const TiXmlElement* devices = root->FirstChildElement("Devices"); devices != nullptr;
         devices = devices->NextSiblingElement("Devices"))
        for (const TiXmlElement* device = devices->FirstChildElement("Device"); device != nullptr;
             device = device->NextSiblingElement("Device"))
            ++count;
    return count;
}

// Keeps the low 32 bits so that 64-bit counters match the %u of the log formats; larger values
// wrap.
uint32_t ToU32(uint64_t value)
{
    return static_cast<uint32_t>(value);
}

} // namespace

ipManager::ipManager() : ipManager(SManagerServices()) {}

// A service left empty gets its default. The default idle wait captures this and reaches m_wake
// only when called, so the manager has to stay at its address.
ipManager::ipManager(const SManagerServices& services)
    : pt::msgqueue(kQueueLimit),
      m_plugin(services.m_plugin != nullptr ? services.m_plugin : GetPluginInstance()),
      m_executor(services.m_executor != nullptr ? services.m_executor : &ipcam::GetDelayedExecutor()),
      m_idleWaitMs(services.m_idleWaitMs ? services.m_idleWaitMs
                                         : std::function<void(uint32_t)>([this](uint32_t ms) { m_wake.Wait(ms); })),
      m_wallClockMs(services.m_wallClockMs ? services.m_wallClockMs : RealWallClockMs)
{
    // libcurl wants its global setup before any other use, hence before the request executor is
    // created. The destructor holds the matching cleanup.
    curl_global_init(CURL_GLOBAL_ALL);
    if (services.m_createRequestExecutor)
        m_requestExecutor = services.m_createRequestExecutor();
    else
        m_requestExecutor = ipcam::CreateHttpRequestExecutor("curl");
    // The other methods use m_requestExecutor without a null check, so construction fails here
    // when none could be made.
    if (!m_requestExecutor)
        throw std::runtime_error("no HTTP request executor");
}

// Devices go first, while the request executor and the analytics configuration they were given
// still exist.
ipManager::~ipManager()
{
    for (uint32_t number = 1; number <= kMaxDeviceNumber; ++number)
    {
        delete m_devices[number - 1];
        m_devices[number - 1] = nullptr;
    }
    // Released before curl_global_cleanup, since libcurl's global state must outlive the transfers
    // that use it.
    m_requestExecutor.reset();
    curl_global_cleanup();
    m_analytics.reset();
}

// ---------------------------------------------------------------------------
// Start and stop.

void ipManager::Start()
{
    // The module list goes to the host before the first description, which LoadStoredConfiguration
    // sends at its end.
    SendModules();
    m_plugin->OnStart();
    // Only the libcurl executor has this log hook; with another implementation the cast gives null
    // and nothing is set.
    if (auto* curl = dynamic_cast<ipcam::CCurlHttpRequestExe*>(m_requestExecutor.get()))
        curl->m_errorLog = &ipManager::LogAtWarning;
    LoadStoredConfiguration();
}

// A missing or damaged file leads to an empty analytics configuration and a description without
// stored devices. A loaded file is applied in full. A damaged one is first moved aside, because
// SendDevices writes to the same name.
void ipManager::LoadStoredConfiguration()
{
    const char* name = m_plugin->GetConfigFileName();
    TiXmlDocument document;
    std::string reason;
    EXmlLoadResult loaded = LoadXmlFileChecked(document, name, &reason);
    if (loaded == EXmlLoadResult::Damaged)
        KeepDamagedConfiguration(name, reason.c_str());
    if (loaded != EXmlLoadResult::Loaded)
    {
        ResetAnalyticsConfiguration();
        SendDevices();
        return;
    }
    TiXmlElement* root = document.FirstChildElement(kRootElement);
    if (root == nullptr)
        return; // not ours: nothing applied, nothing sent
    // The limits are set from the raw element count before the devices are created; ApplyConfig
    // sets them again from the devices that came into being.
    std::size_t stored = CountStoredDevices(root);
    if (stored != 0)
        FollowDeviceCount(stored);
    try
    {
        ApplyConfig(document, true);
    }
    catch (const std::exception& ex)
    {
        // The stored file passed the parser but one of its parts did not:
        // keep it before the description below replaces it.
        KeepDamagedConfiguration(name, ex.what());
        // Null means the exception came before LoadStoredAnalytics had put a configuration in
        // place. One already in place is kept.
        if (!m_analytics)
        {
            // The stored devices go on without the stored rules, but with
            // the configuration every later device gets too.
            ResetAnalyticsConfiguration();
            for (ipDevice* device : m_devices)
                if (device != nullptr)
                    device->SetDeviceRuleList(std::vector<SAnalyticRule>(), m_analytics.get());
        }
    }
    // Runs even if ApplyConfig has already sent on a change: after an exception it has not, and a
    // file without usable devices reports no change. A repeat with equal text does not write the
    // file again.
    SendDevices();
}

// Once the file is renamed, its name is free for a new one. If the rename fails, m_saveBlocked
// makes SendDevices send without writing, so the only copy of the damaged file survives.
void ipManager::KeepDamagedConfiguration(const char* name, const char* reason)
{
    std::string renameError;
    std::string keptAs = KeepDamagedXmlFile(name, &renameError);
    if (!keptAs.empty())
    {
        LogMessage(LogSevere, "The stored configuration %s cannot be used (%s); it is kept as %s.",
                   name, reason, keptAs.c_str());
        return;
    }
    m_saveBlocked = true;
    LogMessage(LogSevere,
               "The stored configuration %s cannot be used (%s) and could not be kept aside (%s); it "
               "will not be overwritten.",
               name, reason, renameError.c_str());
}

// A configuration with the plug-in ID and no keys. With it in place, ApplyDeviceElement can hand a
// configuration to devices the host creates later.
void ipManager::ResetAnalyticsConfiguration()
{
    m_analytics.reset(new CAnalyticsConfiguration(m_plugin->GetPluginId(), {}));
}

void ipManager::Stop()
{
    // The flag is set before the signal. The other way round, the loop could wake, still read
    // false and go into another full wait.
    m_stop.store(true);
    m_wake.Signal(); // a Read thread waiting in the loop returns at once
    m_plugin->OnStop();
}

// Ends the loop's current wait, so that the message is handled in that pass and not after the
// time-out.
void ipManager::OnPosted()
{
    m_wake.Signal();
}

// Gives both executors two slots per device, so 3 devices make 6. The descriptor check runs even
// for an unchanged count; the limits are touched only when the count differs from the last one.
void ipManager::FollowDeviceCount(std::size_t count)
{
    CheckDescriptorLimit(count);
    if (static_cast<int64_t>(count) == m_limitDeviceCount)
        return;
    m_limitDeviceCount = static_cast<int64_t>(count);
    uint32_t slots = static_cast<uint32_t>(2 * count);
    m_requestExecutor->SetLimits(slots, 4096);
    m_executor->SetLimits(slots, 4096);
}

void ipManager::CheckDescriptorLimit(std::size_t devices)
{
    // The limit is the host's: the module only says, once, when it is too low.
    if (m_descriptorLimitTold || devices == 0)
        return;
    // The count is widened before the multiplication, so the product is formed in 64 bits.
    const uint64_t needed = kOwnDescriptors + static_cast<uint64_t>(devices) * kLeastDescriptorsPerCamera;
    const uint64_t limit = SoftDescriptorLimit();
    // A reported limit of 0 ends the check just as a sufficient one does. m_descriptorLimitTold
    // stays false in both cases, so a later, larger device count is compared again.
    if (limit == 0 || limit >= needed)
        return;
    m_descriptorLimitTold = true;
    LogMessage(LogSevere,
               "The process's descriptor limit is %llu, below the %llu descriptors %u cameras need at the least; "
               "camera connections and streams beyond it are refused and tried again later.",
               static_cast<unsigned long long>(limit), static_cast<unsigned long long>(needed),
               static_cast<unsigned>(devices));
}

// ---------------------------------------------------------------------------
// Devices.

ipDevice* ipManager::GetDevice(uint32_t number) const
{
    // Numbers start at 1 and slots at 0: device 1 is slot 0, device 255 is slot 254. The range
    // check lets callers pass a number taken straight from a host address.
    if (number == 0 || number > kMaxDeviceNumber)
        return nullptr;
    return m_devices[number - 1];
}

std::size_t ipManager::GetDeviceCount() const
{
    std::size_t count = 0;
    for (ipDevice* device : m_devices)
        if (device != nullptr)
            ++count;
    return count;
}

// The number must already be within 1..kMaxDeviceNumber; it is not checked here. The slot is
// emptied before the delete, so that code reached from the device's destructor cannot find the
// dying device through GetDevice.
void ipManager::DeleteDevice(uint32_t number)
{
    ipDevice* device = m_devices[number - 1];
    m_devices[number - 1] = nullptr;
    delete device;
}

// Data for a number without a device is dropped. The buffer is still the host's: HandleMessage
// gives it back after this call, so a device must not keep the pointer.
void ipManager::RouteToDevice(const void* data, uint32_t length, uint32_t address)
{
    ipDevice* device = GetDevice(HostAddressDevice(address));
    if (device == nullptr)
        return;
    device->OnHostData(static_cast<const uint8_t*>(data), length,
                       static_cast<uint8_t>(HostAddressSubAddress(address)));
}

// ---------------------------------------------------------------------------
// Messages.

void ipManager::HandleMessage(pt::message& message)
{
    // The range check relies on MsgConfiguration being the lowest and MsgSendDevices the highest
    // of the manager's message IDs. Anything else goes to DefaultHandler with its data untouched.
    Msg* msg = dynamic_cast<Msg*>(&message);
    const int id = message.GetId();
    if (msg == nullptr || id < MsgConfiguration || id > MsgSendDevices)
    {
        DefaultHandler(message);
        return;
    }
    // The host's buffer goes back once on every road: before anything is
    // applied, or on the way out of an exception (a device's data handler,
    // an allocation that failed).
    class CBufferReturn
    {
    public:
        explicit CBufferReturn(const void* data) : m_data(data) {}
        ~CBufferReturn()
        {
            // This may run while another exception is unwinding the stack; one leaving a
            // destructor would end the process.
            try
            {
                Send();
            }
            catch (...)
            {
            }
        }
        void Send()
        {
            if (m_sent)
                return;
            // Set before the call, so that a SendBufferConsumed that throws is not tried a second
            // time by the destructor.
            m_sent = true;
            SendBufferConsumed(m_data);
        }

    private:
        const void* m_data;
        bool m_sent = false;
    } bufferReturn(msg->m_data);

    // Device number 0 addresses the manager itself and means an XML document; other numbers mean
    // raw data for one device.
    const bool forDevice = HostAddressDevice(msg->m_address) != 0;
    TiXmlDocument document;
    std::string refused;
    if (forDevice)
    {
        RouteToDevice(msg->m_data, msg->m_length, msg->m_address);
    }
    else
    {
        // Refused before anything is copied or parsed.
        refused = CheckHostDocumentBounds(msg->m_data, msg->m_length);
        if (refused.empty())
        {
            // Parse needs a terminating null, which a buffer given by pointer and length need not
            // have; the copy supplies it. Null data leaves the text empty, which TinyXML reports
            // as a document error.
            std::string text;
            if (msg->m_data != nullptr)
                text.assign(static_cast<const char*>(msg->m_data), msg->m_length);
            document.Parse(text.c_str());
        }
    }
    // The document holds its own copy and a device has already been served, so msg->m_data must
    // not be read below this line.
    bufferReturn.Send();

    switch (id)
    {
    case MsgConfiguration:
        // With a device address nothing was parsed: the document has neither an error nor a root,
        // and ApplyConfig returns without effect.
        if (!refused.empty())
            LogMessage(LogWarning, "config xml document error %s", refused.c_str());
        else
            ApplyConfig(document, false);
        break;
    case MsgSendDevices:
        SendDevices();
        break;
    default:
        // The device's data was delivered by RouteToDevice above; only manager addresses carry a
        // write document.
        if (forDevice)
            break;
        if (!refused.empty())
            LogMessage(LogWarning, "write xml document error %s", refused.c_str());
        else
            ApplyWriteDocument(document);
        break;
    }
}

// ---------------------------------------------------------------------------
// Configuration documents.

void ipManager::ApplyConfig(TiXmlDocument& document, bool fromFile)
{
    // Applies devices first, then the limits that follow from their number, then the rules, and
    // sends one description at the end if something changed. A document with a parse error changes
    // nothing.
    if (document.Error())
    {
        LogMessage(LogWarning, "config xml document error %s", document.ErrorDesc());
        return;
    }
    TiXmlElement* root = document.FirstChildElement(kRootElement);
    if (root == nullptr)
        return;
    // Devices, global settings and rules may all change: every device's
    // part of the description is built again.
    m_description.DropAll();
    bool fullApply = true;
    if (!fromFile)
    {
        int delta = 0;
        // From the host, Delta selects the work: "1" applies devices and rule settings, "0" only
        // the global settings, and without a readable Delta nothing is applied. The stored file
        // needs no Delta and is applied in full.
        if (root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS)
            return;
        fullApply = delta != 0;
    }

    bool changed = false;
    if (fullApply)
    {
        changed = ApplyDevicesXml(*root, fromFile);
        // Counted after the devices were applied, since the document may have created some and
        // removed others.
        FollowDeviceCount(GetDeviceCount());
    }
    else
    {
        ApplyGlobalsXml(*root);
    }

    // Comes after the devices because both calls reach only devices already in their slots; rules
    // read earlier would miss those this document creates.
    if (fromFile)
        LoadStoredAnalytics(*root);
    else if (fullApply && ApplyRuleSettingsXml(*root))
        changed = true;

    // Global settings alone leave changed false, so a document with Delta "0" sends no description
    // from here.
    if (changed)
        SendDevices();
}

// Walks the Devices blocks that carry this plug-in's ID. Each Device element is applied even when
// an earlier one has already reported a change.
bool ipManager::ApplyDevicesXml(TiXmlElement& root, bool fromFile)
{
    const uint32_t pluginId = m_plugin->GetPluginId();
    bool changed = false;
    for (TiXmlElement* devices = root.FirstChildElement("Devices"); devices != nullptr;
         devices = devices->NextSiblingElement("Devices"))
    {
        if (!PassesIdTest(devices, pluginId))
            continue;
        int32_t seconds = 0;
        // Taken here only from the stored file; in a host document the value comes through
        // ApplyGlobalsXml.
        if (fromFile && m_plugin->UsesSecondsPerConnect() &&
            ExtractInt(devices->Attribute("SecondsPerConnect"), seconds))
            m_plugin->SetSecondsPerConnect(seconds);
        for (TiXmlElement* element = devices->FirstChildElement("Device"); element != nullptr;
             element = element->NextSiblingElement("Device"))
            if (ApplyDeviceElement(*element, fromFile))
                changed = true;
    }
    return changed;
}

// One element creates, updates or removes a device; true means the description has to be sent
// again.
bool ipManager::ApplyDeviceElement(TiXmlElement& element, bool fromFile)
{
    const int number = DeviceNumberOf(&element);
    // The first number past the range, 256, is reported in the log; other numbers out of range,
    // and the 0 of an unreadable one, are passed over silently below.
    if (number == static_cast<int>(kMaxDeviceNumber) + 1)
    {
        LogMessage(LogSevere, "Device number %d cannot be addressed by the host and is skipped.", number);
        return false;
    }
    if (number < 1 || number > static_cast<int>(kMaxDeviceNumber))
        return false;
    const uint32_t n = static_cast<uint32_t>(number);
    const char* address = element.Attribute("ipAddress");
    // A missing ipAddress is not an empty one: without the attribute the device stays and the
    // element is applied to it.
    if (address != nullptr && *address == '\0')
    {
        // An empty address removes the device.
        if (m_devices[n - 1] == nullptr)
            return false;
        // The plug-in is told while the device object still exists; DeleteDevice follows.
        m_plugin->OnDeviceRemoved(n);
        DeleteDevice(n);
        return true;
    }
    // Each element on its own: an existing device gets the document's own
    // flag, a device created here a full apply.
    bool full = fromFile;
    ipDevice* device = m_devices[n - 1];
    if (device == nullptr)
    {
        device = m_plugin->CreateDevice(n);
        // When the plug-in creates no device the slot stays empty and the element counts as no
        // change.
        if (device == nullptr)
            return false;
        // Stored before the element is applied, so that the manager already owns the device, and
        // will delete it, if ApplyDeviceXml throws.
        m_devices[n - 1] = device;
        // Has to be set before ApplyDeviceXml below, because the device looks at its mode at the
        // start of that call.
        device->ConfigMode = fromFile ? kConfigModeFromFile : kConfigModeHostCreated;
        // In the first load from the file there is no configuration yet; LoadStoredAnalytics hands
        // rules and configuration to these devices afterwards. Later devices start with an empty
        // rule list.
        if (m_analytics)
            device->SetDeviceRuleList(std::vector<SAnalyticRule>(), m_analytics.get());
        full = true;
    }
    return device->ApplyDeviceXml(&element, full);
}

// Reads the first Servers/Server/Globals only; if one level is missing, no setting is touched.
void ipManager::ApplyGlobalsXml(TiXmlElement& root)
{
    TiXmlElement* servers = root.FirstChildElement("Servers");
    TiXmlElement* server = servers != nullptr ? servers->FirstChildElement("Server") : nullptr;
    TiXmlElement* globals = server != nullptr ? server->FirstChildElement("Globals") : nullptr;
    if (globals == nullptr)
        return;
    const char* ntp = globals->Attribute("IPCameraNTPAddress");
    if (ntp != nullptr && m_plugin->GetCameraNTPAddress() != ntp)
    {
        // Stored in the plug-in before the devices are told: SetNTPAddress carries no value, so
        // the new address must already be in place. An unchanged address does not disturb the
        // devices.
        m_plugin->SetCameraNTPAddress(ntp);
        for (ipDevice* device : m_devices)
            if (device != nullptr)
                device->SetNTPAddress();
    }
    int32_t seconds = 0;
    if (ExtractInt(globals->Attribute("SecondsPerConnect"), seconds))
        m_plugin->SetSecondsPerConnect(seconds);
}

void ipManager::LoadStoredAnalytics(TiXmlElement& root)
{
    // Read into a local first. If this throws, m_analytics is still as it was, which is how
    // LoadStoredConfiguration recognises that no stored rules were taken over.
    SAnalyticsDocument analytics = ReadAnalyticsXml(root);
    m_analytics.reset(new CAnalyticsConfiguration(m_plugin->GetPluginId(), analytics.keys));
    // Each device gets the whole rule list and picks out its own part.
    for (ipDevice* device : m_devices)
        if (device != nullptr)
            device->SetDeviceRuleList(analytics.rules, m_analytics.get());
}

// Changes overlays and event-metadata switches of rules by key; unlike LoadStoredAnalytics it
// replaces neither the rule lists nor the configuration.
bool ipManager::ApplyRuleSettingsXml(TiXmlElement& root)
{
    const uint32_t pluginId = m_plugin->GetPluginId();
    bool changed = false;
    CRuleKeyCollisionCheck collisions; // keys hold device and input: one check per document
    for (TiXmlElement* analytics = root.FirstChildElement("Analytics"); analytics != nullptr;
         analytics = analytics->NextSiblingElement("Analytics"))
    {
        if (!PassesIdTest(analytics, pluginId))
            continue;
        for (TiXmlElement* dev = analytics->FirstChildElement("Device"); dev != nullptr;
             dev = dev->NextSiblingElement("Device"))
        {
            // A missing number or one outside 0..255, such as "300", becomes 0, and
            // ApplyInputRuleSettings passes over rules with device number 0.
            const int64_t deviceNumber = ReadNumberOr(dev->Attribute("Number"), 0, 255, 0);
            for (TiXmlElement* input = dev->FirstChildElement("Input"); input != nullptr;
                 input = input->NextSiblingElement("Input"))
                if (ApplyInputRuleSettings(*input, deviceNumber, collisions))
                    changed = true;
        }
    }
    return changed;
}

bool ipManager::ApplyInputRuleSettings(const TiXmlElement& input, int64_t deviceNumber,
                                       CRuleKeyCollisionCheck& collisions)
{
    const uint32_t pluginId = m_plugin->GetPluginId();
    // 32 stands for an unreadable input number: "3" gives 3, while "abc" gives 32 and its rules
    // are skipped below. An input really numbered 32 is skipped the same way.
    const int64_t inputNumber = ReadNumberOr(input.Attribute("Number"), 0, 255, 32);
    bool changed = false;
    for (const TiXmlElement* rule = input.FirstChildElement("Rule"); rule != nullptr;
         rule = rule->NextSiblingElement("Rule"))
    {
        int64_t ruleNumber = 0;
        if (!ReadNumber(rule->Attribute("ID"), ruleNumber) || ruleNumber < 0 || ruleNumber > 255)
            continue;
        // Rule number 8 is left out as well, although it lies within the accepted range.
        if (deviceNumber == 0 || inputNumber == 32 || ruleNumber == 8)
            continue;
        const uint32_t key =
            MakeHostRuleKey(pluginId, static_cast<uint32_t>(deviceNumber), static_cast<uint32_t>(inputNumber),
                            static_cast<uint32_t>(ruleNumber));
        // Only takes note of the key for the check that spans the document; the settings are
        // applied whatever it finds.
        collisions.Note(key, ruleNumber);
        if (ApplyRuleSettings(key, *rule))
            changed = true;
    }
    return changed;
}

// Offers the key to every existing device, without picking one by number, and reports whether at
// least one of them changed.
bool ipManager::ApplyRuleSettings(uint32_t key, const TiXmlElement& rule)
{
    // An empty list leaves the overlays as they are; it does not clear them.
    const std::vector<SAnalyticOsd> osdList = ReadAnalyticOsdXml(rule);
    // -1 stands for "not given" and leaves the switch alone, also when written out. Otherwise only
    // 1 turns it on: "0" and "5" both turn it off.
    const int64_t eventMeta = ReadNumberOr(rule.Attribute("EnableEventMeta"), std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max(), -1);
    bool changed = false;
    for (ipDevice* device : m_devices)
    {
        if (device == nullptr)
            continue;
        if (!osdList.empty() && device->SetRuleOsd(key, osdList))
            changed = true;
        if (eventMeta != -1 && device->SetRuleEventMeta(key, eventMeta == 1))
            changed = true;
    }
    return changed;
}

// Carries out commands and does not send a description itself. The PTZ blocks come first, then
// Devices, WebServices and the storage reservation.
void ipManager::ApplyWriteDocument(TiXmlDocument& document)
{
    if (document.Error())
    {
        LogMessage(LogWarning, "write xml document error %s", document.ErrorDesc());
        return;
    }
    TiXmlElement* root = document.FirstChildElement(kRootElement);
    if (root == nullptr)
        return;
    const uint32_t pluginId = m_plugin->GetPluginId();

    // Calls apply for elements whose number names an existing device; numbers out of range and
    // empty slots are skipped, so a write document cannot create a device.
    auto forEachDevice = [this](TiXmlElement* parent, const std::function<void(ipDevice*, TiXmlElement*)>& apply) {
        for (TiXmlElement* element = parent->FirstChildElement("Device"); element != nullptr;
             element = element->NextSiblingElement("Device"))
        {
            int number = DeviceNumberOf(element);
            if (number < 1 || number > static_cast<int>(kMaxDeviceNumber))
                continue;
            ipDevice* device = m_devices[static_cast<uint32_t>(number) - 1];
            if (device != nullptr)
                apply(device, element);
        }
    };
    auto command = [](ipDevice* device, TiXmlElement* element) { device->ApplyCommandXml(element); };

    // PTZ blocks are looked at only when this word is not 0. The plug-in ID must then match on the
    // PTZ element and again on the Devices element inside it.
    if (m_plugin->GetLoadWord6() != 0)
    {
        for (TiXmlElement* ptz = root->FirstChildElement("PTZ"); ptz != nullptr;
             ptz = ptz->NextSiblingElement("PTZ"))
        {
            if (!PassesIdTest(ptz, pluginId))
                continue;
            for (TiXmlElement* devices = ptz->FirstChildElement("Devices"); devices != nullptr;
                 devices = devices->NextSiblingElement("Devices"))
                if (PassesIdTest(devices, pluginId))
                    forEachDevice(devices, command);
        }
    }
    for (TiXmlElement* devices = root->FirstChildElement("Devices"); devices != nullptr;
         devices = devices->NextSiblingElement("Devices"))
        if (PassesIdTest(devices, pluginId))
            forEachDevice(devices, command);
    // These blocks are not tested for a plug-in ID; the device number alone decides.
    for (TiXmlElement* services = root->FirstChildElement("WebServices"); services != nullptr;
         services = services->NextSiblingElement("WebServices"))
        forEachDevice(services, [](ipDevice* device, TiXmlElement* element) {
            device->ApplyWebServicesXml(element);
        });

    TiXmlElement* storage = root->FirstChildElement("Storage");
    TiXmlElement* reservation = storage != nullptr ? storage->FirstChildElement("Reservation") : nullptr;
    if (reservation == nullptr)
        return;
    // Only a plug-in with this interface takes reservations; for others the element is ignored.
    auto* rimvault = dynamic_cast<ipcam::IRimvaultPlugIn*>(m_plugin);
    if (rimvault == nullptr)
        return;
    const char* guid = reservation->Attribute("GUID");
    const char* reserve = reservation->Attribute("ReserveGB");
    if (guid == nullptr || reserve == nullptr)
        return;
    int64_t gigabytes = 0;
    // Unreadable, negative and too large values all become 0, which is answered as a refusal
    // below.
    if (!ReadNumber(reserve, gigabytes) || gigabytes < 0 ||
        gigabytes > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        gigabytes = 0;
    // Text that is not a UUID makes the generator throw. The commands above have been carried out
    // by then, and the exception ends up in Run's log.
    boost::uuids::uuid id = boost::uuids::string_generator()(std::string(guid));
    const char* tmpDir = reservation->Attribute("TmpDir");
    const char* outDir = reservation->Attribute("OutDir");
    // A reservation needs a size above 0 and both directories: "50" with TmpDir and OutDir is
    // reported as reserved, "50" without OutDir as refused.
    if (gigabytes == 0 || tmpDir == nullptr || outDir == nullptr)
        rimvault->OnDiskSpaceRefused(id);
    else
        rimvault->OnDiskSpaceReserved(id, tmpDir, outDir);
}

// ---------------------------------------------------------------------------
// Documents to the host.

void ipManager::SendModules()
{
    ::SendModules(*m_plugin);
}

void ipManager::SendDevices()
{
    // Each device's part is built again only when it changed; the file is
    // written only when its text differs from what was last written (a
    // failed save is tried again next time). Saved before it is sent.
    m_description.Compose(*m_plugin, m_devices.data(), m_devices.size(), m_hostText, m_fileText);
    if (!m_saveBlocked && m_fileText != m_savedText)
    {
        // A failed save forgets the last text as well, so the next call writes even if the
        // description has gone back to what was stored before. The host gets its document whether
        // or not the save worked.
        if (SaveXmlText(m_fileText, m_plugin->GetConfigFileName()))
            m_savedText = m_fileText;
        else
            m_savedText.clear();
    }
    SendXmlText(m_hostText, HostCommandDescriptionDocument);
}

void ipManager::LogAtWarning(const char* text)
{
    // The text goes through "%s" so that a percent sign in it is not taken as a format directive.
    LogMessage(LogWarning, "%s", text != nullptr ? text : "");
}

// ---------------------------------------------------------------------------
// The loop.

int ipManager::CheckDescriptor(int highest)
{
    // Maps every negative result to -1, the one value that stands for "no descriptor".
    return highest < 0 ? -1 : highest;
}

// The shortest of three waits: kLongestWaitMs, the time to the next stored task and the request
// executor's own timer. 0 means that work is already due.
uint32_t ipManager::WaitTimeoutMs()
{
    uint32_t waitMs = kLongestWaitMs;
    int64_t due = 0;
    // After a failed pass the tasks' due time is left out. A task that throws and stays due would
    // otherwise give a wait of 0 each time and turn the loop into a busy one.
    if (!m_lastPassFailed && m_executor->GetNextDueTime(due))
    {
        const int64_t now = m_executor->Now();
        if (due <= now)
            return 0;
        // Whole milliseconds, rounded up so that the task is due on waking:
        // a wait of 0 for a task not yet due would spin.
        const uint64_t waitNs = static_cast<uint64_t>(due) - static_cast<uint64_t>(now);
        // 2500000 ns give 3 ms and 2000000 ns give exactly 2.
        const uint64_t taskMs = waitNs / 1000000u + (waitNs % 1000000u != 0 ? 1u : 0u);
        if (taskMs < waitMs)
            waitMs = static_cast<uint32_t>(taskMs);
    }
    const long curlMs = m_requestExecutor->GetTimeoutMs();
    // A negative value means that there is no timer to respect.
    if (curlMs >= 0 && static_cast<unsigned long>(curlMs) < waitMs)
        waitMs = static_cast<uint32_t>(curlMs);
    return waitMs;
}

void ipManager::HandleWake()
{
    // Drained first: a message posted while these are handled wakes the
    // next wait.
    if (m_wake.Drain())
        ProcessMessages();
}

// Returns the nanoseconds spent waiting, which Run subtracts from the pass.
int64_t ipManager::IdleWait()
{
    // Without a descriptor there is nothing to wait on but the wake
    // descriptor: run what is due, else wait until the next stored task is
    // due, libcurl's wish or a host message (at most a second), so that a
    // task stored but not yet due is neither spun on nor delayed. The wait
    // is this road's select(): it counts as waiting, not as work.
    int64_t due = 0;
    const int64_t now = m_executor->Now();
    if (!m_lastPassFailed && m_executor->GetNextDueTime(due) && due <= now)
    {
        m_executor->RunAllDue();
        return 0; // the next pass follows at once, as after any run of tasks
    }
    m_idleWaitMs(WaitTimeoutMs());
    // Measured before HandleWake, so that handling the messages counts as work and not as waiting.
    const int64_t waited = m_executor->Now() - now;
    HandleWake();
    return waited;
}

int64_t ipManager::PollOnce()
{
    // The sets are kept between passes: no allocation once warm.
    CDescriptorSet& readSet = m_sets[0];
    CDescriptorSet& writeSet = m_sets[1];
    CDescriptorSet& exceptSet = m_sets[2];
    FdZero(&readSet);
    FdZero(&writeSet);
    FdZero(&exceptSet);

    int highest = CheckDescriptor(m_plugin->FdSet(&readSet, &writeSet, &exceptSet));
    for (ipDevice* device : m_devices)
    {
        if (device == nullptr)
            continue;
        // Turns on the pass timing in Run; it stays on even if the devices are removed later.
        m_deviceSeen = true;
        int fd = CheckDescriptor(device->FdSet(&readSet, &writeSet, &exceptSet));
        if (fd > highest)
            highest = fd;
    }
    // The executor's transfers move on from what the last wait found ready
    // (and libcurl's timer); the sets of this pass are still being built.
    bool changed = m_requestExecutor->Perform(&m_ready[0], &m_ready[1], &m_ready[2]);
    // Cleared once used: a pass that ends in IdleWait or a select error stores no new result, and
    // the old one must not be acted on twice.
    FdZero(&m_ready[0]);
    FdZero(&m_ready[1]);
    FdZero(&m_ready[2]);
    if (m_executor->RunPosted())
        changed = true;
    // Asked for only after Perform and the posted tasks have run, since both may start or end
    // transfers and so change the descriptors to watch.
    int fd = CheckDescriptor(m_requestExecutor->FdSet(&readSet, &writeSet, &exceptSet));
    if (fd > highest)
        highest = fd;

    int64_t selectTime = 0;
    if (highest < 0)
    {
        // Sent before the wait, or the host would learn of the change only after it.
        if (changed)
            SendDevices();
        selectTime = IdleWait();
    }
    else
    {
        // The wake descriptor is always watched too.
        const int wake = m_wake.Fd();
        FdSetAdd(wake, &readSet);
        // select() takes the highest descriptor plus one: with 7 the highest and the wake
        // descriptor 5, this is 8.
        const int nfds = (wake > highest ? wake : highest) + 1;
        const uint32_t timeoutMs = WaitTimeoutMs();
        const int64_t t0 = m_executor->Now();
        int result = m_plugin->Select(nfds, &readSet, &writeSet, &exceptSet, timeoutMs);
        // Saved at once, because the calls below may overwrite errno.
        int error = errno;
        const int64_t t1 = m_executor->Now();
        selectTime = t1 - t0;
        if (result < 0)
        {
            // An interrupted wait is no error, and the pass simply goes on to the ticks. After any
            // other error one due task still runs, so timed work advances while the error lasts.
            if (error != EINTR)
            {
                LogMessage(LogWarning, "select error %d", error);
                m_executor->RunOneDue();
            }
        }
        else
        {
            // A wake alone is no socket activity: the timed tasks run as
            // after a time-out.
            bool woken = false;
            if (FdIsSet(wake, &readSet))
            {
                // Taken out of the set, so that the plug-in and the devices see only their own
                // descriptors.
                FdClear(wake, &readSet);
                // Drained now: a message posted while these are handled
                // wakes the next wait.
                woken = m_wake.Drain();
                // A wake alone brings the result from 1 to 0, which the scheduling rule below
                // treats like a time-out.
                if (woken)
                    --result;
            }
            // Copied before the plug-in and the devices get the sets; the request executor works
            // on these copies at the start of the next pass.
            m_ready[0] = readSet;
            m_ready[1] = writeSet;
            m_ready[2] = exceptSet;
            if (m_plugin->Perform(&readSet, &writeSet, &exceptSet))
                changed = true;
            for (ipDevice* device : m_devices)
                if (device != nullptr && device->Perform(&readSet, &writeSet, &exceptSet))
                    changed = true;
            // Covers changes from before the wait too: those of the request executor and of the
            // posted tasks.
            if (changed)
                SendDevices();
            // The host's messages that woke the wait, in this pass.
            if (woken)
                ProcessMessages();
            // The scheduling rule: under socket activity one due task per
            // pass, and all of them at least once a second and after a wait
            // that ended idle. A wait of 0 (work was due) that found nothing
            // ready was no idle wait: it too runs one task, so that with
            // streams playing due tasks are taken as they always were.
            if ((result != 0 || timeoutMs == 0) && t1 - m_lastFullRun <= kFullRunIntervalNs)
            {
                m_executor->RunOneDue();
            }
            else
            {
                // Each full run restarts the interval. With constant traffic, passes run one task
                // each until more than kFullRunIntervalNs has gone by, then one pass runs all that
                // are due.
                m_lastFullRun = t1;
                m_executor->RunAllDue();
            }
        }
    }

    int64_t wallMs = m_wallClockMs();
    // A time before 1970 would give a negative remainder, and -1 cast to 16 bits would be 65535
    // milliseconds.
    if (wallMs < 0)
        wallMs = 0;
    const int64_t seconds = wallMs / 1000;
    const uint16_t milliseconds = static_cast<uint16_t>(wallMs % 1000);
    // Reached after either kind of wait and after a select error; an exception earlier in the pass
    // skips the ticks of that pass.
    for (ipDevice* device : m_devices)
        if (device != nullptr)
            device->Tick(seconds, milliseconds);
    return selectTime;
}

void ipManager::Run()
{
    // A Stop that came before Run is honoured without a single pass.
    if (m_stop.load())
        return;
    uint64_t passes = 0;
    int64_t lastStatistics = m_executor->Now();
    int64_t lastForced = lastStatistics;
    ipcam::SDelayedExecutionStats previousSchedule;
    std::memset(&previousSchedule, 0, sizeof(previousSchedule));
    ipcam::SRequestExecutorStats previousRequests;
    std::memset(&previousRequests, 0, sizeof(previousRequests));
    uint64_t tooLong = 0;
    // The lowest value, so that the first long pass of an interval always replaces it.
    int64_t longest = std::numeric_limits<int64_t>::min();
    int64_t totalWork = 0;

    for (;;)
    {
        const int64_t passStart = m_executor->Now();
        ++passes;
        int64_t selectTime = 0;
        bool completed = false;
        try
        {
            // Drained before the messages are taken: one posted in between signals again and ends
            // the next wait. Draining afterwards could swallow the signal of a message still in
            // the queue.
            m_wake.Drain(); // the messages are taken now
            ProcessMessages();
            selectTime = PollOnce();
            completed = true;
        }
        catch (const std::exception& ex)
        {
            LogMessage(LogWarning,
                       "Error '%s' in the I/O service loop. Attempting to continue processing.",
                       ex.what());
        }
        catch (...)
        {
            LogMessage(LogWarning,
                       "Error '%s' in the I/O service loop. Attempting to continue processing.",
                       "unknown exception");
        }

        // Read by WaitTimeoutMs and IdleWait in the next pass, which then neither hurry for a due
        // task nor run all of them at once.
        m_lastPassFailed = !completed;
        if (completed)
        {
            // Looked at only after a completed pass; if the interval ends in a failed one, the
            // next completed pass reports.
            const bool statisticsPass = passStart - lastStatistics >= kStatisticsIntervalNs;
            bool timing = m_deviceSeen;
            if (statisticsPass)
            {
                const bool hourly = passStart - lastForced >= kForcedStatisticsNs;
                ipcam::SDelayedExecutionStats schedule;
                m_executor->GetStatistics(schedule);
                // An unchanged queue is logged only when the forced interval is over, so an idle
                // module does not fill the log.
                if (hourly || std::memcmp(&schedule, &previousSchedule, sizeof(schedule)) != 0)
                    LogMessage(LogRoutine,
                               "Schedule queue - %u performed, %u queued, %u waiting, %u canceled, "
                               "%u max, %u limit.",
                               schedule.performed, schedule.queued, schedule.waiting,
                               schedule.canceled, schedule.max, schedule.limit);
                ipcam::SRequestExecutorStats requests;
                m_requestExecutor->GetStatistics(requests);
                if (hourly || std::memcmp(&requests, &previousRequests, sizeof(requests)) != 0)
                {
                    // The two counts are expected to agree; a difference raises the line to a
                    // warning.
                    LogMessage(requests.active == requests.inUse ? LogRoutine : LogWarning,
                               "Network request queue - %u active, %u max active, %u in use, %u low, "
                               "%u high, %u size, %u limit.",
                               requests.active, requests.maxActive, requests.inUse, requests.low,
                               requests.high, requests.size, requests.limit);
                    // A line logged because of a change also restarts the forced interval, which
                    // thus runs from the last request queue line.
                    lastForced = passStart;
                }
                previousSchedule = schedule;
                previousRequests = requests;
                lastStatistics = passStart;
            }
            if (timing)
            {
                // The wait is not work: a pass of 30 ms with 25 ms in select counts as 5 ms.
                const int64_t work = m_executor->Now() - passStart - selectTime;
                totalWork += work;
                if (work > kLongPassNs)
                {
                    ++tooLong;
                    if (work >= longest)
                        longest = work;
                }
                if (statisticsPass)
                {
                    if (tooLong != 0)
                        LogMessage(LogInfo,
                                   "The processing loop has taken too long %u times. The longest time "
                                   "was %ums for %u passes.",
                                   ToU32(tooLong), ToU32(static_cast<uint64_t>(longest / 1000000)),
                                   ToU32(passes));
                    else
                        LogMessage(LogInfo,
                                   "The processing loop performed %u passes and took %ums to process "
                                   "the data.",
                                   ToU32(passes), ToU32(static_cast<uint64_t>(totalWork / 1000000)));
                    // Starts the figures anew for the next interval. Passes made before the first
                    // device was seen are still included in the first report.
                    longest = std::numeric_limits<int64_t>::min();
                    passes = 0;
                    totalWork = 0;
                    tooLong = 0;
                }
            }
        }
        // Checked after failed passes too, so Stop takes effect at the end of the current pass
        // even while errors repeat.
        if (m_stop.load())
            break;
    }
}
