/*
 * Turns an SDP text into a session that owns a subsession per readable RTP m= line, then builds
 * the receiving or sending objects for those subsessions. initializeWithSDP cuts the text into
 * lines and passes them to ParseMediaLine and ParseAttribute, whose results stay in the
 * subsession's fields. initiate reads these fields through DepacketiserConfig, creates a channel
 * record and fills it with raw pointers to the source and RTCP instance; Register then gives that
 * record to the transport, so it has to come after initiate. deInitiate takes the objects down
 * again and clears the record's pointers first, because the record is shared and can outlive them.
 */
#include "media/live/MediaSession.h"

#include <cstdlib>
#include <cstring>

#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"
#include "media/live/RtpSink.h"
#include "media/live/RtspMessage.h"

using transport::TrimBlanks;

namespace
{
// A whole decimal of ten digits at most, up to max.
bool ParseUint(const std::string& s, unsigned long max, unsigned long& v)
{
    const SIntegerRules rules{0, static_cast<long long>(max), nullptr, false, false};
    // The length test runs first, so a very long digit string is refused before any conversion.
    // Ten digits are enough for 4294967295, the largest limit used here.
    return s.size() <= 10 && ReadInteger(s, rules, v);
}

// npt range "a=range:npt=S-E"
void ParseRange(const std::string& value, double& start, double& end)
{
    // Other range units leave both times as they were. With "npt=0-12.5", r is "0-12.5", the dash
    // is at 1, and start becomes 0 and end 12.5.
    if (!StartsWithNoCase(value, "npt="))
        return;
    const std::string r = value.substr(4);
    const std::size_t dash = r.find('-');
    const std::string a = TrimBlanks(r.substr(0, dash));
    // An empty start or "now" keeps the caller's value, and so does an open end such as "npt=5-".
    if (!a.empty() && a != "now")
        start = std::strtod(a.c_str(), nullptr);
    if (dash != std::string::npos)
    {
        const std::string b = TrimBlanks(r.substr(dash + 1));
        if (!b.empty())
            end = std::strtod(b.c_str(), nullptr);
    }
    // Written as a negated range test so that NaN, which strtod accepts as text, also fails and
    // becomes 0.
    if (!(start >= 0 && start < 1e9))
        start = 0;
    if (!(end >= 0 && end < 1e9))
        end = 0;
}

struct SStaticType
{
    uint8_t type;
    const char* codec;
    unsigned clock;
    unsigned channels;
};
// Defaults for payload types that may come without an rtpmap; an rtpmap for the same type
// overrides them later. The clock is the RTP timestamp rate, not always the sampling rate: G722
// stays at 8000 although it samples at 16000.
const SStaticType kStaticTypes[] = {
    {0, "PCMU", 8000, 1},  {3, "GSM", 8000, 1},     {4, "G723", 8000, 1},  {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1}, {7, "LPC", 8000, 1},     {8, "PCMA", 8000, 1},  {9, "G722", 8000, 1},
    {10, "L16", 44100, 2}, {11, "L16", 44100, 1},   {12, "QCELP", 8000, 1}, {14, "MPA", 90000, 1},
    {15, "G728", 8000, 1}, {18, "G729", 8000, 1},   {26, "JPEG", 90000, 1}, {31, "H261", 90000, 1},
    {32, "MPV", 90000, 1}, {33, "MP2T", 90000, 1},  {34, "H263", 90000, 1},
};
}  // namespace

// ---------------------------------------------------------------- MediaSession

MediaSession* MediaSession::createNew(UsageEnvironment& env, const char* sdpDescription)
{
    // Parsing runs after construction, not inside the constructor, because it calls the virtual
    // createNewMediaSubsession, and a call from the base constructor would not reach a derived
    // override.
    MediaSession* session = new MediaSession(env);
    if (!session->initializeWithSDP(sdpDescription))
    {
        // Subsessions parsed before the failure are already in m_subsessions, so the destructor
        // frees them too.
        delete session;
        return nullptr;
    }
    return session;
}

MediaSession::~MediaSession()
{
    for (MediaSubsession* s : m_subsessions)
        delete s;
}

MediaSubsession* MediaSession::createNewMediaSubsession()
{
    return new MediaSubsession(*this);
}

bool MediaSession::initializeWithSDP(const char* sdp)
{
    if (sdp == nullptr)
    {
        envir().setResultMsg("no SDP description");
        return false;
    }
    // Looks at one byte more than the limit: a result of kMaxSdpBytes + 1 means too long, without
    // scanning the rest of the text.
    const std::size_t length = strnlen(sdp, kMaxSdpBytes + 1);
    if (length > kMaxSdpBytes)
    {
        envir().setResultMsg("SDP description too large");
        return false;
    }
    m_sdp.assign(sdp, length);
    MediaSubsession* current = nullptr;
    std::size_t pos = 0;
    bool sawVersion = false;
    while (pos < m_sdp.size())
    {
        std::size_t eol = m_sdp.find('\n', pos);
        // A last line without a newline still counts; pos then moves past the end and the loop
        // stops.
        if (eol == std::string::npos)
            eol = m_sdp.size();
        std::string line = m_sdp.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() < 2 || line[1] != '=')
            continue;  // tolerate junk lines
        const char type = line[0];
        const std::string value = line.substr(2);
        if (type == 'v')
        {
            sawVersion = true;
            continue;
        }
        if (type == 'm')
        {
            // Counts accepted sections only, since refused m= lines are never stored. With 16
            // stored, a further m= line fails the whole description.
            if (m_subsessions.size() >= kMaxSubsessions)
            {
                envir().setResultMsg("SDP description has too many media sections");
                return false;
            }
            MediaSubsession* sub = createNewMediaSubsession();
            if (!sub->ParseMediaLine(value))
            {
                // The subsession is not in m_subsessions yet, so nothing else would free it.
                delete sub;
                current = nullptr;  // skip the section of an m= line we cannot read
                continue;
            }
            m_subsessions.push_back(sub);
            current = sub;
            // The raw lines are collected with CRLF endings whatever the input used, starting with
            // the m= line itself, for savedSDPLines.
            current->m_sdpLines = line + "\r\n";
            continue;
        }
        if (current)
        {
            current->m_sdpLines += line + "\r\n";
            if (type == 'a')
                current->ParseAttribute(value);
            continue;
        }
        if (type == 's')
            m_sessionName = value;
        else if (type == 'c')
        {
            // "IN IP4 addr": kept for information, never used to send.
            const std::size_t sp = value.rfind(' ');
            // Keeps at most 64 characters after the last blank; a value without a blank is
            // ignored.
            if (sp != std::string::npos)
                m_connectionAddress = value.substr(sp + 1, 64);
        }
        else if (type == 'a')
        {
            const std::size_t colon = value.find(':');
            const std::string name = ToLowerAscii(value.substr(0, colon));
            const std::string v = colon == std::string::npos ? std::string() : TrimBlanks(value.substr(colon + 1));
            if (name == "control")
                m_controlPath = v;
            else if (name == "range")
                ParseRange(v, m_playStart, m_playEnd);
        }
    }
    // Either a v= line or one usable m= line is enough, so success does not promise subsessions;
    // callers can check hasSubsessions.
    if (!sawVersion && m_subsessions.empty())
    {
        envir().setResultMsg("not an SDP description");
        return false;
    }
    return true;
}

// Returns null at the end and keeps doing so until reset, unless the session gains subsessions.
// The session must outlive the iterator, which holds a reference to it.
MediaSubsession* MediaSubsessionIterator::next()
{
    const auto& subs = m_session.Subsessions();
    if (m_index >= subs.size())
        return nullptr;
    return subs[m_index++];
}

// ---------------------------------------------------------------- MediaSubsession

MediaSubsession::~MediaSubsession()
{
    deInitiate();
}

// Can be called repeatedly, because each pointer is set to null once its object is closed. The
// channel record itself is kept, as the derived destructor still needs it to unregister.
void MediaSubsession::deInitiate()
{
    if (sink)
    {
        Medium::close(sink);
        sink = nullptr;
    }
    // Done before the closes below, so that whoever shares the record does not find pointers to
    // closed objects.
    if (m_channels)
    {
        m_channels->m_rtpSource = nullptr;
        m_channels->m_rtcpInstance = nullptr;
    }
    if (m_rtcp)
    {
        // The RTCP instance was created with a pointer to the source, so it is told to let go and
        // closed before the source is.
        m_rtcp->SourceGone();
        Medium::close(m_rtcp);
        m_rtcp = nullptr;
    }
    if (m_rtpSource)
    {
        Medium::close(m_rtpSource);
        m_rtpSource = nullptr;
    }
    // Only cleared, not closed: initiate sets it to the same object as m_rtpSource.
    m_readSource = nullptr;
}

// Reads the first payload type only. "video 5000/2 RTP/AVP 96 97" gives medium "video", port 5000
// and payload type 96. Fields are filled as parsing proceeds, so after a false return the object
// is half set and the caller must discard it.
bool MediaSubsession::ParseMediaLine(const std::string& value)
{
    // "<media> <port>[/<n>] <proto> <fmt> ..."
    std::vector<std::string> words;
    std::size_t pos = 0;
    // Stops at five words, which bounds the work on a long format list; only the first four are
    // used.
    while (pos < value.size() && words.size() < 5)
    {
        while (pos < value.size() && value[pos] == ' ')
            ++pos;
        std::size_t end = value.find(' ', pos);
        if (end == std::string::npos)
            end = value.size();
        if (end > pos)
            words.push_back(value.substr(pos, end - pos));
        pos = end;
    }
    if (words.size() < 4 || words[0].empty() || words[0].size() > 32)
        return false;
    m_medium = words[0];
    unsigned long port = 0;
    if (!ParseUint(words[1].substr(0, words[1].find('/')), 65535, port))
        return false;
    m_clientPort = static_cast<uint16_t>(port);
    if (!StartsWithNoCase(words[2], "RTP/"))
        return false;  // not RTP: nothing here can receive it
    unsigned long pt = 0;
    if (!ParseUint(words[3], 127, pt))
        return false;
    m_payloadType = static_cast<uint8_t>(pt);
    // A type outside the table leaves the codec empty and the clock at 0 until an rtpmap supplies
    // them; initiate refuses a subsession whose codec is still empty.
    for (const SStaticType& s : kStaticTypes)
    {
        if (s.type == m_payloadType)
        {
            m_codec = s.codec;
            m_clockRate = s.clock;
            m_channelCount = s.channels;
        }
    }
    return true;
}

void MediaSubsession::ParseAttribute(const std::string& value)
{
    // An attribute without a colon, such as "recvonly", becomes a name with an empty value.
    const std::size_t colon = value.find(':');
    const std::string name = ToLowerAscii(value.substr(0, colon));
    const std::string v = colon == std::string::npos ? std::string() : TrimBlanks(value.substr(colon + 1));
    // The cap limits only the list that AttributeLine searches; later attributes are still
    // interpreted below.
    if (m_attributes.size() < 128)
        m_attributes.emplace_back(name, v);
    if (name == "control")
        m_control = v;
    else if (name == "rtpmap")
    {
        // "<pt> <codec>/<clock>[/<channels>]"; only for our payload type.
        const std::size_t sp = v.find(' ');
        unsigned long pt = 0;
        // m_payloadType must already be set, which holds because ParseMediaLine succeeded before
        // any attribute is passed on.
        if (sp == std::string::npos || !ParseUint(v.substr(0, sp), 127, pt) || pt != m_payloadType)
            return;
        const std::string enc = TrimBlanks(v.substr(sp + 1));
        const std::size_t s1 = enc.find('/');
        m_codec = ToUpperAscii(enc.substr(0, s1)).substr(0, 64);
        m_haveRtpmap = true;
        if (s1 != std::string::npos)
        {
            // For "mpeg4-generic/44100/2", s1 is 13 and s2 is 19, so the clock is the five
            // characters between them and the channel count is 2. A missing, unreadable or zero
            // number keeps the earlier value.
            const std::size_t s2 = enc.find('/', s1 + 1);
            unsigned long clock = 0;
            if (ParseUint(enc.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1), 10000000,
                          clock) &&
                clock > 0)
                m_clockRate = static_cast<unsigned>(clock);
            unsigned long channels = 0;
            if (s2 != std::string::npos && ParseUint(enc.substr(s2 + 1), 64, channels) && channels > 0)
                m_channelCount = static_cast<unsigned>(channels);
        }
    }
    else if (name == "fmtp")
    {
        const std::size_t sp = v.find(' ');
        unsigned long pt = 0;
        if (sp == std::string::npos || !ParseUint(v.substr(0, sp), 127, pt) || pt != m_payloadType)
            return;
        const std::string params = v.substr(sp + 1);
        std::size_t pos = 0;
        while (pos < params.size() && m_fmtp.size() < 64)
        {
            std::size_t semi = params.find(';', pos);
            if (semi == std::string::npos)
                semi = params.size();
            const std::string item = TrimBlanks(params.substr(pos, semi - pos));
            pos = semi + 1;
            if (item.empty())
                continue;
            // Splits at the first equals sign only, so base64 padding at the end of a value
            // survives. A repeated key takes the last value.
            const std::size_t eq = item.find('=');
            const std::string key = ToLowerAscii(TrimBlanks(item.substr(0, eq)));
            const std::string val = eq == std::string::npos ? std::string() : TrimBlanks(item.substr(eq + 1));
            if (!key.empty())
                m_fmtp[key] = val;
        }
    }
    else if (name == "range")
        ParseRange(v, m_playStart, m_playEnd);
    else if (name == "framerate")
    {
        const double fps = std::strtod(v.c_str(), nullptr);
        // The comparison also drops NaN and infinity, leaving the earlier rate in place.
        if (fps > 0 && fps < 1000)
            m_fps = fps;
    }
    else if (name == "x-dimensions")
    {
        const std::size_t comma = v.find(',');
        unsigned long w = 0, h = 0;
        // Both numbers must parse before either is stored, so a bad height cannot leave a new
        // width beside an old height.
        if (comma != std::string::npos && ParseUint(TrimBlanks(v.substr(0, comma)), 65535, w) &&
            ParseUint(TrimBlanks(v.substr(comma + 1)), 65535, h))
        {
            m_width = static_cast<unsigned>(w);
            m_height = static_cast<unsigned>(h);
        }
    }
}

// Never returns null. The pointer leads into m_fmtp, so it is good only while that entry is
// unchanged and the subsession exists.
const char* MediaSubsession::attrVal_str(const char* name) const
{
    static const char empty[] = "";
    if (name == nullptr)
        return empty;
    auto it = m_fmtp.find(ToLowerAscii(name));
    return it == m_fmtp.end() ? empty : it->second.c_str();
}

unsigned MediaSubsession::attrVal_int(const char* name) const
{
    const char* v = attrVal_str(name);
    unsigned long n = 0;
    // Text that does not parse gives 0, which a caller cannot tell from a parameter that really is
    // 0; attrVal_str shows the difference.
    return ParseUint(v, 0xFFFFFFFFul, n) ? static_cast<unsigned>(n) : 0;
}

std::string MediaSubsession::AttributeLine(const std::string& name) const
{
    const std::string key = ToLowerAscii(name);
    // The first of several equal names wins, and an attribute present without a value looks the
    // same as an absent one.
    for (const auto& a : m_attributes)
        if (a.first == key)
            return a.second;
    return std::string();
}

transport::SRtpDepacketiserConfig MediaSubsession::DepacketiserConfig() const
{
    transport::SRtpDepacketiserConfig c;
    c.mediumName = m_medium;
    c.codecName = m_codec;
    c.payloadType = m_payloadType;
    c.clockRate = m_clockRate;
    c.channels = m_channelCount;
    c.fmtp = m_fmtp;
    return c;
}

bool MediaSubsession::initiate(int)
{
    // The base class only parses; a subclass that has a transport overrides this.
    parentSession().envir().setResultMsg("this subsession has no transport");
    return false;
}

double MediaSubsession::getNormalPlayTime(const ext::TimeVal& presentationTime)
{
    if (m_rtpSource == nullptr || !m_rtpSource->hasBeenSynchronizedUsingRTCP())
        return 0.0;
    const double pts = static_cast<double>(presentationTime.tv_sec) + presentationTime.tv_usec / 1000000.0;
    // The first call after synchronisation fixes the base and returns m_nptStart. With a start of
    // 30 and a base of 1000.5, a presentation time of 1002.0 gives 31.5. setPlayStart drops the
    // base, so the next call picks a new one.
    if (!m_haveNptBase)
    {
        m_haveNptBase = true;
        m_nptBasePts = pts;
    }
    return m_nptStart + (pts - m_nptBasePts);
}

// ---------------------------------------------------------------- transport sessions

namespace transport
{

TransportMediaSession* TransportMediaSession::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                        const char* sdpDescription)
{
    // The transport has to be in the session before parsing, because each subsession copies the
    // reference in its constructor.
    TransportMediaSession* session = new TransportMediaSession(env, std::move(transport));
    if (!session->initializeWithSDP(sdpDescription))
    {
        delete session;
        return nullptr;
    }
    return session;
}

MediaSubsession* TransportMediaSession::createNewMediaSubsession()
{
    return new TransportMediaSubsession(*this);
}

bool TransportMediaSubsession::initiate(int)
{
    // A source or a sink means an earlier call succeeded, so a repeat changes nothing.
    if (m_rtpSource || sink)
        return true;
    UsageEnvironment& env = parentSession().envir();
    const std::shared_ptr<ITransport>& transport = m_transport;
    if (!transport)
    {
        env.setResultMsg("no transport");
        return false;
    }
    if (m_codec.empty())
    {
        env.setResultMsg("no codec name for the payload type");
        return false;
    }
    // Made before any port is bound, so a failure here leaves nothing to undo.
    std::unique_ptr<IRtpDepacketiser> depacketiser = CreateRtpDepacketiser(DepacketiserConfig());
    if (!depacketiser)
    {
        env.setResultMsg("no depacketiser");
        return false;
    }
    m_channels = std::make_shared<ChannelRecord>();
    // Set before OpenDatagramPorts, which receives this record.
    m_channels->m_receiveBufferSize = m_receiveBuffer;
    if (!transport->IsStreamTransport())
    {
        if (!transport->OpenDatagramPorts(*m_channels))
        {
            env.setResultMsg("cannot bind an RTP/RTCP port pair");
            // Without a record, Register refuses this subsession.
            m_channels.reset();
            return false;
        }
        // Replaces the port from the m= line with the one really bound.
        m_clientPort = m_channels->m_clientRtpPort;
    }
    if (m_medium == "audio_sendonly")
    {
        // A back channel: we send, the server receives.
        sink = TransportRtpSink::createNew(env, transport, m_channels, m_payloadType, m_clockRate);
        return true;
    }
    // Wiring of the frame road: see README, "Roads through the code".
    m_rtpSource = TransportRtpSource::createNew(env, m_payloadType, m_clockRate, std::move(depacketiser),
                                                !transport->IsStreamTransport());
    // For reading frames and for RTP details callers get the same object through two pointers.
    m_readSource = m_rtpSource;
    m_rtcp = TransportRTCPInstance::createNew(env, transport, m_channels, m_rtpSource, "corvane");
    m_channels->m_rtpSource = m_rtpSource;
    m_channels->m_rtcpInstance = m_rtcp;
    return true;
}

TransportMediaSubsession::~TransportMediaSubsession()
{
    // Must run here and not only in the base destructor: the record's pointers are cleared before
    // the transport is asked to drop it. The base destructor's own call then finds nothing left to
    // close.
    deInitiate();
    if (m_channels && m_transport)
        m_transport->UnregisterChannels(*m_channels);
}

bool TransportMediaSubsession::Register()
{
    // A record given through SetChannels alone is not enough; initiate must have made a source or
    // a sink.
    if (!m_channels || (!m_rtpSource && !sink))
        return false;
    const std::shared_ptr<ITransport>& transport = m_transport;
    if (!transport)
        return false;
    if (m_registered)
        return true;
    // A refusal leaves the flag false, so the caller may try again.
    m_registered = transport->RegisterChannels(m_channels);
    return m_registered;
}

bool TransportMediaSubsession::Register(MediaSubsession* subsession)
{
    // A null pointer or a subsession of another kind gives false.
    TransportMediaSubsession* t = dynamic_cast<TransportMediaSubsession*>(subsession);
    return t != nullptr && t->Register();
}

}  // namespace transport
