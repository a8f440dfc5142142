/*
 * Passes the work of one camera input on to its stream contexts and PTZ controllers. The loop pass
 * (FdSet, Perform, Tick) walks a flat list that is rebuilt when a context is added or erased,
 * while host XML and audio find their context by number. PTZ work needs two lookups: the context
 * gives its camera stream number, and that stream's current image source id keys the controller.
 * Until the sources are known the second lookup finds nothing, so PTZ settings read from file are
 * held in the context. Contexts are made on first use and deleted by EraseContext or the
 * destructor.
 */
#include "device/CInput.h"
#include "foundation/util/DescriptorSet.h"

#include "control/ptz/PTZControl.h"
#include "device/CDevice.h"
#include "device/PrefixedLog.h"
#include "device/PrimaryContext.h"
#include "events/metadata/MetadataEventState.h"
#include "foundation/util/Log.h"

#include <tinyxml.h>

#include <cstdarg>
#include <cstdio>

namespace
{

// Name tables every source file of the module carries.
const char* const kAnalyticsEngineNames[] = {"FaceDetectionV1", "FaceDetectionV3", "ObjectTrackingEngineV1",
                                             "ObjectTrackingEngineV2"};
const char* const kPtzAuxNames[][2] = {{"PanShakeToDry", "zoom"}, {"UnitTest", "operation"}};

// Accepts null and returns false for it, so callers can pass a lookup result unchecked. The match
// is exact and case-sensitive.
bool HasName(const TiXmlElement* element, const char* name)
{
    return element != nullptr && element->ValueStr() == name;
}

} // namespace

std::unique_ptr<IDeviceInput> CInput::Create(int number, CDevice* device)
{
    return std::unique_ptr<IDeviceInput>(new CInput(number, device));
}

// No context exists after construction, not even number 0. Code that needs the primary must either
// create it with GetContext(0) or accept null from FindContext(0).
CInput::CInput(int number, CDevice* device)
    : MetadataEventHandler(nullptr), m_number(number), m_device(device), m_streamCount(0), m_ready(false),
      m_metadataRestart(false), m_fisheyeMount(0), m_audioInValid(false), m_audioInEnabled(false)
{
    (void)kAnalyticsEngineNames;
    (void)kPtzAuxNames;
}

CInput::~CInput()
{
    // Runs while the contexts and controllers still exist, because Close calls into both.
    Close(false);
    // Ends the token before the contexts are deleted, so a guarded camera reply cannot reach a
    // half-destroyed input.
    m_alive.End();
    for (auto& entry : m_contexts)
        delete entry.second;
    m_contexts.clear();
    m_loopContexts.clear();
    m_ptzControls.clear();
}

const char* CInput::DeviceName() const { return m_device ? m_device->GetName().c_str() : ""; }

void CInput::LogFormat(LogLevel level, const char* format, ...)
{
    va_list args;
    // The device name goes into a separate prefix, not into the format string, so a percent sign
    // in it is not read as a conversion here. For a device "Door" and input 2 the prefix is "Door:
    // Input Number 2. ".
    const std::string prefix = std::string(DeviceName()) + ": Input Number " + std::to_string(m_number) + ". ";
    va_start(args, format);
    LogPrefixedV(level, prefix.c_str(), format, args);
    va_end(args);
}

void CInput::Queue(const char* name, const std::string& url, bool (CInput::*handler)(const char*, unsigned))
{
    if (!m_device)
        return;
    // The callback captures a plain this pointer, so it must stay wrapped in m_alive.Guard: a
    // reply can come in after the input is gone.
    m_device->QueueRequest(
        name, url, m_alive.Guard([this, handler](const char* data, unsigned len) { return (this->*handler)(data, len); }),
        1);
}

// Looks up and never creates: null means context 0 has not been made yet. The cast is needed
// because the map holds plain Context pointers.
IPrimaryContextOps* CInput::PrimaryOps() const
{
    Context* primary = FindContext(0);
    return primary ? dynamic_cast<IPrimaryContextOps*>(primary) : nullptr;
}

// An empty string means the stream has no known source. Using find keeps the query from adding an
// entry, which operator[] would do.
std::string CInput::CurrentOf(int streamNumber) const
{
    auto it = m_currentSources.find(streamNumber);
    return it == m_currentSources.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------
// Loop pass.

int CInput::FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
{
    // Stays -1 when there are no contexts or none reports a descriptor. Results of 5, -1 and 9
    // give 9.
    int highest = -1;
    for (Context* context : m_loopContexts)
    {
        const int fd = context->FdSet(read, write, except);
        if (fd > highest)
            highest = fd;
    }
    return highest;
}

bool CInput::Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    int result = 0;
    // Each context gets its turn even after an earlier one returned non-zero; stopping early would
    // starve the later ones in this pass.
    for (Context* context : m_loopContexts)
    {
        const int r = context->Perform(read, write, except);
        if (r != 0)
            result = r;
    }
    return result != 0;
}

void CInput::Tick(int64_t seconds, uint16_t milliseconds)
{
    for (Context* context : m_loopContexts)
        context->CheckDataTimeout(seconds, milliseconds);
    for (auto& entry : m_ptzControls)
        entry.second->Tick(static_cast<long long>(seconds));
}

// Contexts and controllers survive either kind of close. A full close also forgets the
// stream-to-source maps and the continuous-metadata settings; otherwise they are kept, so
// GetPTZControl can still resolve a stream.
void CInput::Close(bool full)
{
    if (full)
    {
        m_wantedSources.clear();
        m_currentSources.clear();
    }
    // While this is false, ApplyContextXml does not call MapStreams.
    m_ready = false;
    for (auto& entry : m_contexts)
    {
        entry.second->Close(full);
        if (entry.first == 0)
            if (IPrimaryContextOps* primary = dynamic_cast<IPrimaryContextOps*>(entry.second))
                primary->CloseMetadata();
    }
    for (auto& entry : m_ptzControls)
        entry.second->ClearConfigured();
    if (full)
        m_continuousConfig.Reset();
    m_metadataRestart = false;
}

// ---------------------------------------------------------------------------
// The primary context.

bool CInput::HasPrimaryContext() const { return PrimaryOps() != nullptr; }

void CInput::StartPrimaryMetadata(bool https)
{
    if (IPrimaryContextOps* primary = PrimaryOps())
        primary->StartMetadata(https);
}

void CInput::ClosePrimaryMetadata()
{
    if (IPrimaryContextOps* primary = PrimaryOps())
        primary->CloseMetadata();
}

bool CInput::OnHostAudio(const uint8_t* data, uint32_t length, uint8_t subAddress)
{
    IPrimaryContextOps* primary = PrimaryOps();
    return primary ? primary->OnHostAudio(data, length, subAddress) : false;
}

void CInput::RequestPrivacyMasks()
{
    // Called for its side effect: PrimaryOps only finds an existing context, so without this line
    // the request would be dropped on an input whose primary was not made yet.
    GetContext(0);
    if (IPrimaryContextOps* primary = PrimaryOps())
        primary->GetPrivacyMasks();
}

uint16_t CInput::GetMetadataUrlPort() const { return m_device ? m_device->GetMetadataUrlPort() : 0; }

// ---------------------------------------------------------------------------
// Contexts.

Context* CInput::FindContext(int number) const
{
    auto it = m_contexts.find(number);
    return it == m_contexts.end() ? nullptr : it->second;
}

Context* CInput::GetContext(int number)
{
    if (Context* context = FindContext(number))
        return context;
    if (number < 0 || number >= kMaxContexts)
    {
        LogFormat(LogWarning, "Context number %d refused: contexts are numbered 0 to %d.", number, kMaxContexts - 1);
        return nullptr;
    }
    // Wiring of the event road: see README, "Roads through the code".
    Context* context = number == 0 ? new PrimaryContext(m_device, this, m_number, number, this)
                                   : new Context(m_device, this, m_number, number, this);
    m_contexts[number] = context;
    // Must follow every change to m_contexts, or the loop pass would miss the new context.
    ListLoopContexts();
    return context;
}

void CInput::ListLoopContexts()
{
    // Clearing invalidates iterators over this vector, so the rebuild must not run while FdSet,
    // Perform or Tick is walking it.
    m_loopContexts.clear();
    for (const auto& entry : m_contexts)
        m_loopContexts.push_back(entry.second);
}

bool CInput::IsContextAdded(int number) const
{
    Context* context = FindContext(number);
    return context != nullptr && context->IsAdded();
}

int CInput::GetAddedContextCount() const
{
    int count = 0;
    for (const auto& entry : m_contexts)
        if (entry.second->IsAdded())
            ++count;
    return count;
}

// The index is a position in ascending order, not a context number: with contexts 0, 2 and 5,
// index 1 yields 2. On failure number is left untouched.
bool CInput::GetContextNumberAt(unsigned index, int& number) const
{
    if (index >= m_contexts.size())
        return false;
    auto it = m_contexts.begin();
    std::advance(it, index);
    number = it->first;
    return true;
}

int CInput::GetContextNumberAt(int index) const
{
    int number = -1;
    if (index < 0 || !GetContextNumberAt(static_cast<unsigned>(index), number))
        return -1;
    return number;
}

void CInput::EraseContext(int number)
{
    auto it = m_contexts.find(number);
    if (it == m_contexts.end())
        return;
    // The context leaves both the map and the loop list before it is deleted, so neither ever
    // holds a dangling pointer.
    Context* context = it->second;
    m_contexts.erase(it);
    ListLoopContexts();
    delete context;
}

// ---------------------------------------------------------------------------
// Image sources and PTZ.

bool CInput::IsCurrentImageSource(int streamNumber, const std::string& id) const
{
    // A stream without an entry matches no id, not even an empty one.
    auto it = m_currentSources.find(streamNumber);
    return it != m_currentSources.end() && it->second == id;
}

// If stream 1 currently shows source "3", the result is the controller stored under "3". Null
// means that the stream has no source or the source has no controller. The pointer stays owned by
// m_ptzControls.
CPTZControl* CInput::GetPTZControl(const int& streamNumber) const
{
    auto current = m_currentSources.find(streamNumber);
    if (current == m_currentSources.end())
        return nullptr;
    auto it = m_ptzControls.find(current->second);
    return it == m_ptzControls.end() ? nullptr : it->second.get();
}

// Differs from BuildPTZXml, whose name varies only in case: this one takes the camera stream
// directly and fills the given element instead of adding a child.
void CInput::BuildPtzXml(TiXmlElement* input, int streamNumber, int contextNumber)
{
    if (!input)
        return;
    if (CPTZControl* control = GetPTZControl(streamNumber))
        control->BuildPTZXml(input, contextNumber);
}

void CInput::BuildPTZXml(TiXmlElement* parent, int contextNumber)
{
    Context* context = GetContext(contextNumber);
    if (!context || !parent)
        return;
    if (TiXmlElement* pending = context->TakePendingPtz())
    {
        // Echoed unchanged until the image sources are known.
        parent->InsertEndChild(*pending);
        // InsertEndChild stored a clone, so pending is still held here. It is offered back to the
        // context first and deleted afterwards.
        context->StorePtzElement(pending);
        delete pending;
        return;
    }
    CPTZControl* control = GetPTZControl(context->GetCameraStreamNumber());
    if (!control)
        return;
    // Each input has one bit in the masks: input 3 tests 1 << 3 = 8. A number outside 0 to 31 gets
    // 0, which avoids an undefined shift and matches neither mask, so no element is written.
    const uint32_t bit = (m_number >= 0 && m_number < 32) ? (1u << m_number) : 0u;
    const char* name = nullptr;
    // ZFI is tested first and wins when both masks have the bit.
    if (control->GetZfiMask() & bit)
        name = "ZFI";
    else if (control->GetSupportMask() & bit)
        name = "PTZ";
    if (!name)
        return;
    TiXmlElement element(name);
    // Fill the element before inserting it: the parent receives a copy, and later changes to the
    // local one would be lost.
    control->BuildPTZXml(&element, contextNumber);
    parent->InsertEndChild(element);
}

// Settings from file are only stored, creating the context if needed, and return false because no
// controller has taken them. Live settings go straight to the controller and create nothing.
bool CInput::ApplyPTZXml(const TiXmlElement* element, bool fromFile, int contextNumber)
{
    if (!element)
        return false;
    if (fromFile)
    {
        if (Context* context = GetContext(contextNumber))
            context->StorePtzElement(element);
        return false;
    }
    Context* context = FindContext(contextNumber);
    if (!context)
        return false;
    CPTZControl* control = GetPTZControl(context->GetCameraStreamNumber());
    return control ? control->ApplyPTZXml(element) : false;
}

void CInput::ExecutePTZCommand(const TiXmlElement* element, int contextNumber)
{
    Context* context = FindContext(contextNumber);
    if (!context || !element)
        return;
    if (CPTZControl* control = GetPTZControl(context->GetCameraStreamNumber()))
        control->ExecuteCommandXml(element);
}

// ---------------------------------------------------------------------------
// Host XML.

void CInput::BuildContextXml(TiXmlElement* parent, int index)
{
    int number = 0;
    if (!parent || index < 0 || !GetContextNumberAt(static_cast<unsigned>(index), number))
        return;
    Context* context = FindContext(number);
    // Needs no null check, since number was just read from the map.
    context->BuildXml(parent);
    // Contexts after the first are written twice, into the parent and into a new Video child. The
    // test is on the position, not on the context number.
    if (index != 0)
    {
        // InsertEndChild returns the stored copy, and that copy must be filled, not the temporary.
        TiXmlNode* video = parent->InsertEndChild(TiXmlElement("Video"));
        if (video && video->ToElement())
            context->BuildXml(video->ToElement());
    }
    if (HasName(parent, "Device") || HasName(parent, "Context"))
        BuildPTZXml(parent, number);
}

TiXmlElement* CInput::BuildAudioXml()
{
    Context* primary = FindContext(0);
    return primary ? primary->BuildAudioXml(m_audioInValid) : nullptr;
}

bool CInput::ApplyAudioXml(const TiXmlElement* audio)
{
    if (!audio)
        return false;
    bool changed = false;
    // Each Input child is offered to the primary context. One accepted child is enough to mark the
    // audio input valid, and nothing here clears that mark again.
    for (const TiXmlElement* e = audio->FirstChildElement("Input"); e; e = e->NextSiblingElement("Input"))
    {
        Context* primary = FindContext(0);
        if (primary && primary->ApplyAudioXml(e))
        {
            m_audioInValid = true;
            changed = true;
        }
    }
    return changed;
}

bool CInput::ApplyContextXml(const TiXmlElement* element, bool fromFile, int contextNumber)
{
    if (!element)
        return false;
    // Context 0 takes its settings element directly, with PTZ split off. Other numbers need a
    // Context element, whose Codec, Video/Input and PTZ parts are each optional.
    if (contextNumber == 0)
    {
        if (HasName(element, "PTZ"))
            return ApplyPTZXml(element, fromFile, 0);
        Context* primary = GetContext(0);
        return primary ? primary->ApplyXml(element, fromFile) : false;
    }
    if (!HasName(element, "Context"))
        return false;
    Context* context = GetContext(contextNumber);
    if (!context)
        return false;
    // Remembered before the parts are applied, because they may add or remove the context and the
    // streams then need mapping again.
    const bool wasAdded = context->IsAdded();
    bool result = false;
    // A part that is refused does not stop the ones after it; the result is true if at least one
    // was accepted.
    if (const TiXmlElement* codec = element->FirstChildElement("Codec"))
        if (context->ApplyXml(codec, fromFile))
            result = true;
    if (const TiXmlElement* video = element->FirstChildElement("Video"))
        if (const TiXmlElement* input = video->FirstChildElement("Input"))
            if (context->ApplyXml(input, fromFile))
                result = true;
    if (const TiXmlElement* ptz = element->FirstChildElement("PTZ"))
        if (ApplyPTZXml(ptz, fromFile, contextNumber))
            result = true;
    // Before the image sources are read there is nothing to map: the
    // coming discovery maps the contexts as the host left them.
    if (!fromFile && context->IsAdded() != wasAdded && m_ready)
        MapStreams();
    return result;
}

void CInput::ApplyCommandXml(const TiXmlElement* element)
{
    if (!element)
        return;
    // These two elements carry no context number and are meant for context 0, which is created if
    // missing.
    if (HasName(element, "Input") || HasName(element, "AuxCommand"))
    {
        if (Context* primary = GetContext(0))
            primary->SetRecordAction(element);
        ExecutePTZCommand(element, 0);
        return;
    }
    if (!HasName(element, "Context"))
        return;
    int number = 0;
    // A missing or non-integer Number ends the command here, so it cannot fall through to context
    // 0.
    if (element->QueryIntAttribute("Number", &number) != TIXML_SUCCESS)
        return;
    const TiXmlElement* video = element->FirstChildElement("Video");
    const TiXmlElement* input = video ? video->FirstChildElement("Input") : nullptr;
    if (!input)
        return;
    // A command for a context that does not exist creates none.
    Context* context = FindContext(number);
    if (!context)
        return;
    context->SetRecordAction(input);
    ExecutePTZCommand(input, number);
}

// ---------------------------------------------------------------------------
// Events.

void CInput::OnMetadataEvent(const SMetadataEventState& state)
{
    SInputEventState event;
    event.motion = state.m_motionState;
    event.motionStartSeen = state.m_motionStarted;
    event.motionMask = state.m_motionMask.bytes;
    event.imageSourceId = state.m_imageSourceId;
    event.inputStates = state.m_inputStates;
    OnInputEvent(event);
}

void CInput::SetPrimaryAnalyticsKey(const SAnalyticInputKey& key)
{
    // Without a primary context the key is dropped, not kept for later, so context 0 must exist
    // before this call.
    if (PrimaryContext* primary = dynamic_cast<PrimaryContext*>(FindContext(0)))
        primary->SetAnalyticInputKey(key);
}

void CInput::OnInputEvent(const SInputEventState& state)
{
    // Motion 0 means nothing to report, 1 is a start, and any other value is passed on as a stop.
    // Input states are handled separately, so an event without motion still delivers them.
    if (state.motion != 0)
        DispatchMotion(state.motion == 1, state.motionStartSeen, state.motionMask);
    if (!state.inputStates.empty() && m_device)
        m_device->OnInputStates(state.inputStates);
}

void CInput::DispatchMotion(bool started, bool startSeen, const std::vector<uint8_t>& mask)
{
    // Disabled contexts are skipped for starts and stops alike; the rest are called in ascending
    // number order.
    for (auto& entry : m_contexts)
        if (entry.second->IsEnabled())
            entry.second->OnMotion(started, startSeen, mask);
}
