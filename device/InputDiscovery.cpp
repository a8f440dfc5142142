// Stream and image-source discovery of a camera input: stream count, valid
// image sources with their views and PTZ controllers, the source each camera
// stream shows, which source each context should show, the continuous
// metadata settings and the audio input.

#include "control/ptz/PTZControl.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/PtzHostEvents.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/KaloResponse.h"
#include "foundation/util/StringUtil.h"

#include <boost/make_shared.hpp>
#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{

// One row per image source the camera can show, with its id as the camera writes it, its display
// name and its effect on the fisheye mount.
struct SSourceView
{
    const char* id;
    const char* view;
    int fisheyeMount; // 0: no effect
};

const SSourceView kSourceViews[] = {
    {"1", "Active Image 1", 0}, {"2", "Active Image 2", 0}, {"3", "Active Image 3", 0},
    {"4", "Active Image 4", 0}, {"5", "Fisheye", 0},        {"6", "Ceiling Panorama", 2},
    {"7", "Wall Panorama", 1},
};

// Most PTZ controllers one input makes; each sends its own camera requests.
constexpr size_t kMaxPtzControls = 16;

// The result points into the static table and stays valid. An unknown id gives null, which callers
// must check.
const SSourceView* FindView(const std::string& id)
{
    for (const SSourceView& view : kSourceViews)
        if (id == view.id)
            return &view;
    return nullptr;
}

// "[Error " + digits + "]" anywhere in the line.
bool IsErrorLine(const std::string& line)
{
    static const char kMark[] = "[Error ";
    // The search resumes one character further on, so a mark without digits does not hide a proper
    // one later in the line.
    for (size_t at = line.find(kMark); at != std::string::npos; at = line.find(kMark, at + 1))
    {
        // sizeof counts the terminating zero of the array, hence the minus one: the mark is 7
        // characters long.
        size_t end = at + sizeof(kMark) - 1;
        const size_t digits = end;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9')
            ++end;
        if (end > digits && end < line.size() && line[end] == ']')
            return true;
    }
    return false;
}

// The stream number of a whole key "Stream." + digits + ".ImageSourceId";
// 0 for any other key.
int EchoedStream(const std::string& key)
{
    static const char kHead[] = "Stream.";
    static const char kTail[] = ".ImageSourceId";
    const size_t head = sizeof(kHead) - 1;
    const size_t tail = sizeof(kTail) - 1;
    // The <= demands at least one character between head and tail and keeps the two from
    // overlapping. "Stream.12.ImageSourceId" has 23 characters, 7 for the head and 14 for the
    // tail, which leaves "12".
    if (key.size() <= head + tail || key.compare(0, head, kHead) != 0 ||
        key.compare(key.size() - tail, tail, kTail) != 0)
        return 0;
    // One to nine digits, nothing else.
    static const SIntegerRules kDigits{0, 999999999, nullptr, false, false};
    const std::string digits = key.substr(head, key.size() - head - tail);
    int number = 0;
    // Nine digits at most fit into an int, so the conversion cannot overflow.
    if (digits.size() > 9 || !ReadInteger(digits, kDigits, number))
        return 0;
    return number;
}

// Lines of a reply body in reply order, error lines left out.
std::vector<std::pair<std::string, std::string>> OrderedPairs(const char* data, unsigned len)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!data)
        return pairs;
    size_t n = 0;
    // Stops at len or at the first zero byte, whichever comes first, so the data need not be
    // terminated.
    while (n < len && data[n] != '\0')
        ++n;
    const std::string body(data, n);
    size_t start = 0;
    while (start < body.size())
    {
        // Either character ends a line, so "\r\n" yields an empty piece between the two, which the
        // end > start test drops.
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = body.size();
        if (end > start)
        {
            const std::string line = body.substr(start, end - start);
            if (!IsErrorLine(line))
            {
                // Split at the first '=' only, so a value may contain further ones. A line without
                // any becomes a key with an empty value.
                const size_t eq = line.find('=');
                if (eq == std::string::npos)
                    pairs.emplace_back(line, std::string());
                else
                    pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            }
        }
        start = end + 1;
    }
    return pairs;
}

} // namespace

// An unknown id gives an empty name.
std::string ImageSourceViewName(const std::string& id)
{
    const SSourceView* view = FindView(id);
    return view ? view->view : std::string();
}

// The panoramas count as fisheye sources too, so whatever passes IsPanoramaSource also passes this
// test.
bool IsFisheyeSource(const std::string& id) { return id == "5" || id == "6" || id == "7"; }
bool IsPanoramaSource(const std::string& id) { return id == "6" || id == "7"; }

// Appends to out without clearing it and keeps order and duplicates. The quotes are separators, so
// "1|2|5" in quotes gives 1, 2 and 5. With an empty known list each non-empty token is accepted.
void SplitKnownTokens(std::list<std::string>& out, const std::string& value, const std::vector<std::string>& known)
{
    std::string token;
    auto flush = [&]() {
        if (!token.empty() && (known.empty() || std::find(known.begin(), known.end(), token) != known.end()))
            out.push_back(token);
        token.clear();
    };
    for (const char c : value)
    {
        // strchr also finds the terminating zero of its string, so without the second test a zero
        // character in value would act as a separator.
        if (std::strchr("|,[].\"", c) != nullptr && c != '\0')
            flush();
        else
            token += c;
    }
    // The last token has no separator after it and would be lost without this call.
    flush();
}

// ---------------------------------------------------------------------------
// The discovery chain.

void CInput::GetAllStreams()
{
    // First step of the chain. Each reply handler queues the next request: stream count, valid
    // sources, current sources, and then MapStreams.
    Queue("GetAllStreams", "Kalo/element.cgi?action=explain&group=Stream", &CInput::GetAllStreamsRsp);
}

bool CInput::GetAllStreamsRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    int count = GetResponseInt(reply, "Stream.Count", 0);
    if (count <= 0)
    {
        LogFormat(LogWarning, "Camera did not return a stream count");
        return false;
    }
    // The count is used to number contexts and streams, so it is cut to kMaxContexts before it is
    // stored.
    if (count > kMaxContexts)
    {
        LogFormat(LogWarning, "Camera reports %d streams; only streams 1 to %d are used.", count, kMaxContexts);
        count = kMaxContexts;
    }
    m_streamCount = count;
    GetValidImageSources();
    // The metadata keys are taken from this same reply, so no further request is needed for them.
    if (GetResponseInt(reply, "Stream.Metadata.Count", 0) > 2)
        ReadContinuousMetadataInfo(reply);
    return false;
}

void CInput::GetValidImageSources()
{
    Queue("GetValidImageSources", "Kalo/element.cgi?action=explain&group=Stream.1.ImageSourceId",
          &CInput::GetValidImageSourcesRsp);
}

bool CInput::GetValidImageSourcesRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    auto valid = reply.find("Stream.1.ImageSourceId.Valid");
    // Without the list the chain stops here: MapStreams does not run and m_ready is not set by
    // this pass.
    if (valid == reply.end())
    {
        LogFormat(LogWarning, "No valid image source id list found for Stream.1");
        return false;
    }
    SetValidImageSources(valid->second);
    // The number of accepted sources, not m_streamCount, decides how many streams are asked. With
    // no accepted source the request names no group, but its reply still leads to MapStreams,
    // which then handles the camera as one with a single source.
    GetImageSourceIds(static_cast<int>(m_validSources.size()));
    return false;
}

void CInput::GetImageSourceIds(int count)
{
    std::string url = "Kalo/element.cgi?action=read";
    for (int i = 1; i <= count; ++i)
        url += "&group=Stream." + std::to_string(i) + ".ImageSourceId";
    Queue("GetImageSourceIds", url, &CInput::GetImageSourceIdsRsp);
}

bool CInput::GetImageSourceIdsRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    // The order matters: MapStreams compares against the current sources read here, and the
    // waiting PTZ elements need the contexts as MapStreams leaves them. m_ready is set before
    // those elements are applied.
    ReadImageSourceIds(reply);
    MapStreams();
    m_ready = true;
    bool applied = false;
    // The numbers are copied first and each context is looked up again, so the loop does not
    // depend on m_contexts staying unchanged while ApplyPTZXml runs.
    std::vector<int> numbers;
    for (const auto& entry : m_contexts)
        numbers.push_back(entry.first);
    for (int number : numbers)
    {
        Context* context = FindContext(number);
        if (!context)
            continue;
        // The context gives up its waiting element, and the unique_ptr deletes it once it has been
        // applied. A second pass therefore does not apply it again.
        std::unique_ptr<TiXmlElement> pending(context->TakePendingPtz());
        if (!pending)
            continue;
        ApplyPTZXml(pending.get(), false, number);
        applied = true;
    }
    // True only when at least one waiting PTZ element was applied.
    return applied;
}

// ---------------------------------------------------------------------------
// Valid sources.

void CInput::SetValidImageSources(const std::string& validList)
{
    // Rebuilt from scratch on each read. PTZ controllers are not cleared, so CreatePTZControl can
    // carry their host settings over.
    m_validSources.clear();
    std::list<std::string> tokens;
    SplitKnownTokens(tokens, validList, std::vector<std::string>());
    // A single source offers no choice. The empty map makes MapStreams take its simple branch, and
    // no controllers are made here.
    if (tokens.size() < 2)
        return;
    for (const std::string& token : tokens)
    {
        if (m_validSources.count(token))
            continue;
        // Only ids from the view table enter m_validSources, so its size counts known views. An
        // unknown id still gets a PTZ controller below.
        if (const SSourceView* view = FindView(token))
        {
            m_validSources[token] = view->view;
            // The last panorama in the list decides: with 5, 6, 7 the mount is first 2 and ends as
            // 1.
            if (view->fisheyeMount != 0)
                m_fisheyeMount = view->fisheyeMount;
        }
        CreatePTZControl(token);
    }
}

// The map is keyed by the plain id, while the controller receives the URL-encoded form, or an
// empty id for source "1".
void CInput::CreatePTZControl(const std::string& sourceId)
{
    if (sourceId.empty())
        return;
    // The limit applies to new ids only. A source that already has a controller can be rebuilt
    // when the map is full.
    if (!m_ptzControls.count(sourceId) && m_ptzControls.size() >= kMaxPtzControls)
    {
        LogFormat(LogWarning, "No PTZ control made for image source %s: at most %u per input.", sourceId.c_str(), static_cast<unsigned>(kMaxPtzControls));
        return;
    }
    // The id goes into the controller's request URLs.
    const std::string id = sourceId == "1" ? std::string() : UrlEncode(sourceId);
    // A source read again (after a restart of the device) keeps what the
    // host set on its controller: the camera never tells it again.
    boost::shared_ptr<CPTZControl>& slot = m_ptzControls[sourceId];
    // operator[] has already made an empty slot for a new id, so the pointer, not the presence of
    // the key, tells whether a controller existed.
    const bool replaced = static_cast<bool>(slot);
    // Copied before the reset, since that drops this map's hold on the old controller.
    const SPtzHostSettings settings = replaced ? slot->GetHostSettings() : SPtzHostSettings();
    slot.reset();
    slot = boost::make_shared<CPTZControl>(id, m_number, m_device);
    slot->SetEventSink(&CPtzHostEvents::Instance());
    if (replaced)
        slot->TakeHostSettings(settings);
}

void CInput::ReadImageSourceIds(const KaloResponseMap& reply)
{
    // Streams the reply does not mention get no entry, and MapStreams later skips the comparison
    // for them.
    m_currentSources.clear();
    const int count = static_cast<int>(m_validSources.size());
    for (int i = 1; i <= count; ++i)
    {
        auto it = reply.find("Stream." + std::to_string(i) + ".ImageSourceId");
        if (it != reply.end())
            m_currentSources[i] = it->second;
    }
}

// ---------------------------------------------------------------------------
// Contexts to streams and sources.

void CInput::AssignContextStream(Context* context, int streamNumber)
{
    // Null is accepted, so MapStreams can pass a lookup result on unchecked.
    if (!context)
        return;
    context->SetCameraStreamNumber(streamNumber);
    context->SetToken("Stream." + std::to_string(streamNumber));
}

// Returns the lowest of the sources 1 to 4 that no other existing context wants, or an empty
// string. If context 0 wants "1" and context 1 wants "5", context 2 gets "2".
std::string CInput::FindFreeImageSource(int contextNumber)
{
    static const char* const kFree[] = {"1", "2", "3", "4"};
    for (const char* id : kFree)
    {
        bool taken = false;
        // The FindContext test ignores wishes left behind by erased contexts, and the context's
        // own wish does not block it.
        for (const auto& entry : m_wantedSources)
            if (entry.first != contextNumber && entry.second == id && FindContext(entry.first))
                taken = true;
        if (!taken)
            return id;
    }
    return std::string();
}

// Judged by the source the context should show, and only for contexts that have been added.
// IsFisheyeStream instead looks at what the camera reported.
bool CInput::IsFisheyeContext(int contextNumber)
{
    if (!IsContextAdded(contextNumber))
        return false;
    auto it = m_wantedSources.find(contextNumber);
    return it != m_wantedSources.end() && IsFisheyeSource(it->second);
}

bool CInput::IsPanoramaContext(int contextNumber)
{
    if (!IsContextAdded(contextNumber))
        return false;
    auto it = m_wantedSources.find(contextNumber);
    return it != m_wantedSources.end() && IsPanoramaSource(it->second);
}

bool CInput::IsFisheyeStream(const int& streamNumber) const
{
    auto it = m_currentSources.find(streamNumber);
    return it != m_currentSources.end() && IsFisheyeSource(it->second);
}

// Brings contexts, streams and sources together. Needs m_streamCount, m_validSources and
// m_currentSources from the earlier steps of the chain.
void CInput::MapStreams()
{
    const int sources = static_cast<int>(m_validSources.size());
    if (sources < 2)
    {
        // Contexts count from 0 and streams from 1, so context c shows stream c + 1.
        for (int c = 0; c < m_streamCount; ++c)
            AssignContextStream(GetContext(c), c + 1);
        // Every context beyond the camera's streams goes, whatever the gaps
        // in the numbering.
        while (!m_contexts.empty() && m_contexts.rbegin()->first >= m_streamCount)
            EraseContext(m_contexts.rbegin()->first);
        return;
    }

    // Removes contexts from the highest number down. The loop relies on EraseContext taking the
    // entry out of m_contexts.
    while (!m_contexts.empty() && m_contexts.rbegin()->first >= sources)
        EraseContext(m_contexts.rbegin()->first);

    for (int c = 0; c < sources; ++c)
    {
        // Contexts 0 to 4 use streams 1 to 5; the later ones share stream 2. With seven sources,
        // contexts 5 and 6 both land there.
        const int s = c + 1 <= 5 ? c + 1 : 2;
        Context* context = GetContext(c);
        AssignContextStream(context, s);
        if (!context)
            continue;
        // Read now, because the branches below may erase the context and leave the pointer
        // dangling.
        const bool added = context->IsAdded();
        // Context 1 has not been added. If one of contexts 2 to 5 has, context 1 is dropped and a
        // fisheye view on stream 2 is put back to source "1". Otherwise context 1 is offered the
        // fisheye view, or, when stream 1 already shows "5", a panorama: "6" if the camera has it,
        // else "7".
        if (c == 1 && !added)
        {
            bool laterAdded = false;
            for (int other = 2; other <= 5; ++other)
                laterAdded = laterAdded || IsContextAdded(other);
            if (laterAdded)
            {
                EraseContext(1);
                if (IsFisheyeStream(2))
                    SetImageSourceId(2, "1");
            }
            else if (CurrentOf(1) != "5")
                Wanted(1) = "5";
            else
                Wanted(1) = m_validSources.count("6") ? "6" : "7";
        }
        else if (c >= 2 && c <= 5 && !added)
        {
            // Contexts 2 to 5 that are not added get a free plain source. They are removed when
            // contexts 0 and 1 both want fisheye sources, when context 0 wants a panorama, or when
            // no source is free.
            if (!(IsFisheyeContext(0) && IsFisheyeContext(1)) && !IsPanoramaContext(0))
            {
                const std::string free = FindFreeImageSource(c);
                Wanted(c) = free;
                if (free.empty())
                    EraseContext(c);
            }
            else
                EraseContext(c);
        }

        // Looked up again because the branches above may have erased it.
        context = FindContext(c);
        if (!context)
            continue;
        // An added context without a wish adopts what its stream shows now, so no change is sent
        // to the camera for it.
        if (added && Wanted(c).empty())
            Wanted(c) = CurrentOf(s);
        // Without a reported source or a wish there is nothing to compare, and the name stays as
        // it is.
        auto current = m_currentSources.find(s);
        auto wanted = m_wantedSources.find(c);
        if (current == m_currentSources.end() || wanted == m_wantedSources.end())
            continue;
        // Only added contexts change the camera. For the others the wish is recorded and used for
        // the name alone.
        if (added && current->second != wanted->second)
            SetImageSourceId(s, wanted->second);
        // Context 0 keeps its name; the others are named after the view they should show.
        if (c > 0)
        {
            auto view = m_validSources.find(wanted->second);
            if (view != m_validSources.end())
                context->SetName(view->second);
        }
    }
}

// ---------------------------------------------------------------------------
// A stream's source.

void CInput::SetImageSourceId(const int& streamNumber, const std::string& id)
{
    // m_currentSources is left alone here. SetImageSourceIdRsp updates it once the camera has
    // echoed the change.
    Queue("SetImageSourceId",
          "Kalo/element.cgi?action=update&group=Stream." + std::to_string(streamNumber) +
              ".ImageSourceId=" + UrlEncode(id),
          &CInput::SetImageSourceIdRsp);
}

bool CInput::SetImageSourceIdRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const std::string& line : errors)
        LogFormat(LogNotice, "The camera refused %s: %s",
                  "SetImageSourceId", line.c_str());
    // The camera echoes the key it changed; the first line of the reply
    // counts.
    const auto pairs = OrderedPairs(data, len);
    if (pairs.empty())
        return false;
    // EchoedStream gives 0 for a line that is not an ImageSourceId key, so other replies leave the
    // map alone. "Stream.2.ImageSourceId=5" stores "5" for stream 2.
    const int stream = EchoedStream(pairs.front().first);
    if (stream < 1)
        return false;
    m_currentSources[stream] = pairs.front().second;
    return false;
}

// ---------------------------------------------------------------------------
// Continuous metadata.

void CInput::ReadContinuousMetadataInfo(const KaloResponseMap& reply)
{
    // Everything is looked up and checked before m_continuousConfig is written, so an early return
    // leaves the earlier settings whole.
    const std::string group = m_continuousConfig.group;
    // The lambda returns nothing, which lets the checks below log and leave in one statement.
    auto incomplete = [this]() {
        LogFormat(LogRoutine,
                  "Skipping setting continuous metadata stream info: not all info is extracted.");
    };
    auto url = reply.find(group + ".URL");
    if (url == reply.end())
        return incomplete();
    const std::list<std::string> transports = GetValidTransports(reply, group);
    if (transports.empty())
        return incomplete();
    // Without a device, HTTP is assumed.
    const std::string wantedTransport =
        m_device && m_device->GetMetadataMode() == CDevice::kMetadataModeHttps ? "HTTPS" : "HTTP";
    if (std::find(transports.begin(), transports.end(), wantedTransport) == transports.end())
    {
        LogFormat(LogRoutine,
                  "Skipping setting continuous metadata stream info: the required transport %s "
                  "is not supported by a camera.", wantedTransport.c_str());
        return;
    }
    auto transport = reply.find(group + ".Transport");
    if (transport == reply.end())
        return incomplete();

    // The lowest engine number wins; for one number the key that ends in
    // ".Metadata" is preferred, then the smaller key.
    const std::string prefix = group + ".AnalyticsEngine.";
    // -1 stands for no engine found yet; accepted numbers start at 1.
    int engineId = -1;
    std::string chosenKey;
    bool chosenExact = false;
    for (const auto& entry : reply)
    {
        const std::string& key = entry.first;
        // The prefix may stand anywhere in the key. If the text after one match does not fit, the
        // search goes on from the next character.
        size_t at = key.find(prefix);
        while (at != std::string::npos)
        {
            const size_t digits = at + prefix.size();
            size_t end = digits;
            while (end < key.size() && key[end] >= '0' && key[end] <= '9')
                ++end;
            long long number = 0;
            // 9 is the length of ".Metadata". A key that goes on after it, such as one ending in
            // "2.Metadata.Valid", is accepted too but is not exact.
            if (end > digits && key.compare(end, 9, ".Metadata") == 0 &&
                ReadInteger(key.substr(digits, end - digits), LeadingIntegerRules(1, INT_MAX), number))
            {
                const bool exact = end + 9 == key.size();
                const int id = static_cast<int>(number);
                // The last comparison settles ties between keys of the same kind, so the choice
                // does not depend on the order in which the reply is walked.
                const bool better = engineId < 0 || id < engineId ||
                                    (id == engineId && exact && !chosenExact) ||
                                    (id == engineId && exact == chosenExact && key < chosenKey);
                if (better)
                {
                    engineId = id;
                    chosenKey = key;
                    chosenExact = exact;
                }
                // One accepted match per key is enough; the next key follows.
                break;
            }
            at = key.find(prefix, at + 1);
        }
    }
    if (engineId < 0)
        return incomplete();

    m_continuousConfig.url = url->second;
    // Records whether the camera already uses the wanted transport; nothing is sent to change it
    // here.
    m_continuousConfig.transportMatches = transport->second == wantedTransport;
    m_continuousConfig.engineId = engineId;
    // at() cannot throw here, because chosenKey was copied from a key of this reply.
    m_continuousConfig.metadataEnabled = reply.at(chosenKey) == "1";

    GetContext(0);
    // Without primary operations the settings stay in m_continuousConfig but are not handed on.
    if (IPrimaryContextOps* primary = PrimaryOps())
    {
        primary->SetContinuousMetadataConfig(m_continuousConfig);
        LogFormat(LogRoutine, "Found continuous metadata stream info.");
    }
    else
        LogFormat(LogRoutine, "Skipping setting continuous metadata stream info for not a primary context.");
}

// ---------------------------------------------------------------------------
// Audio input and stream enable.

void CInput::GetAudioInfo()
{
    Queue("GetAudioInfo", "Kalo/element.cgi?action=explain&group=Audio", &CInput::GetAudioInfoRsp);
}

bool CInput::GetAudioInfoRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    // The quotes are part of the text compared, so the input counts as valid only if the camera
    // offers exactly the two values 0 and 1.
    m_audioInValid = GetResponseString(reply, "Audio.In.Enabled.Valid", std::string()) == "\"0|1\"";
    // A missing key gives the empty default and so reads as not enabled.
    m_audioInEnabled = GetResponseString(reply, "Audio.In.Enabled", std::string()) == "1";
    return false;
}

// Switches one camera stream on or off; streamNumber is the camera's number, counted from 1 as in
// AssignContextStream. No member is changed.
void CInput::SetStreamEnable(int streamNumber, bool enable)
{
    Queue("SetStreamEnable",
          "Kalo/element.cgi?action=update&group=Stream." + std::to_string(streamNumber) + ".Enabled=" +
              (enable ? "1" : "0"),
          &CInput::IgnoreReply);
}

bool CInput::IgnoreReply(const char* data, unsigned len)
{
    // Nothing is read from the reply; a refusal is logged.
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    // The log text names SetStreamEnable, so another request using this handler would have its
    // refusals logged under that name.
    for (const std::string& line : errors)
        LogFormat(LogNotice, "The camera refused %s: %s",
                  "SetStreamEnable", line.c_str());
    return false;
}
