// The processor's second job: the analytics parts of the camera's metadata
// documents (object alerts, face alarms, image alarms, motion zones and the
// frames of the continuous stream) as analytic events addressed to the host
// rules. A source that no host rule matches produces nothing.

#include "events/analytics/AnalyticEventProcessor.h"

#include "events/metadata/MetadataClock.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstring>

namespace kalo3
{
namespace analytics
{

namespace
{

const char* const kVehicleClasses[] = {"bus", "car", "bicycle", "motorbike", "train", "truck"};

// Generated face ids, shared by every device of the process.
uint32_t g_faceIdCounter = 1;

bool IsVehicleClass(const std::string& label)
{
    for (const char* vehicle : kVehicleClasses)
        if (label == vehicle)
            return true;
    return false;
}

bool NameStartsWith(const tinyxml2::XMLElement* element, const char* prefix)
{
    const char* name = element != nullptr ? element->Name() : nullptr;
    return name != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// An element and its following siblings whose names begin with prefix.
template <typename F> void ForEachPrefixed(const tinyxml2::XMLElement* first, const char* prefix, F f)
{
    // A sibling with another name is skipped and does not end the walk, so matching elements need
    // not be adjacent. The first element is tested too.
    for (const tinyxml2::XMLElement* e = first; e != nullptr; e = e->NextSiblingElement())
        if (NameStartsWith(e, prefix))
            f(e);
}

void Add(EventAttributeList& list, const char* name, const boost::any& value)
{
    list.push_back(SEventAttribute(name, value));
}

void AppendClassification(EventAttributeList& list, const SObjectClassification& classification)
{
    // For vehicles the detailed class is kept beside the general one: "truck" gives VehicleType
    // "truck" and Object.Classification "Vehicle", while "person" gives just Object.Classification
    // "person".
    if (IsVehicleClass(classification.Label))
    {
        Add(list, "VehicleType", classification.Label);
        Add(list, "Object.Classification", std::string("Vehicle"));
    }
    else
    {
        Add(list, "Object.Classification", classification.Label);
    }
}

void AppendColorAttributes(EventAttributeList& list, const tinyxml2::XMLElement* object, const std::string& label,
                           bool final)
{
    // Labels are compared exactly, so "Person" or an unlisted vehicle gets no colour. A colour
    // that was not found is left out instead of being added as empty text.
    if (label == "person")
    {
        const std::pair<std::string, std::string> colors = ReadPersonClothingColors(object, final);
        if (!colors.first.empty())
            Add(list, final ? "FinalUpperClothingColor" : "UpperClothingColor", colors.first);
        if (!colors.second.empty())
            Add(list, final ? "FinalLowerClothingColor" : "LowerClothingColor", colors.second);
    }
    else if (IsVehicleClass(label))
    {
        const std::string color = ReadVehicleColor(object, label, final);
        if (!color.empty())
            Add(list, final ? "FinalVehicleColor" : "Object.Vehicle.Color", color);
    }
}

// The object's tracking id; false when it has no Tracking element or its
// Tracking names no id (such an object is passed over).
bool TrackingId(const tinyxml2::XMLElement* object, std::string& id)
{
    const char* text = AttributeText(ChildElement(object, "Tracking"), "Id");
    if (text == nullptr)
        return false;
    id = text;
    return true;
}

void AppendBox(EventAttributeList& list, const tinyxml2::XMLElement* box, const SMetadataRect<double>& viewPort)
{
    ipcam::SGenericRectangle<int> scaled;
    // The box is added only when scaling succeeds, so an event may carry an object without a
    // BoundingBox.
    if (box != nullptr && ScaleBox(ReadRectangleAttributes(box), viewPort, scaled))
        Add(list, "BoundingBox", scaled);
}

double RoundTwoDecimals(double value)
{
    return std::round(value * 100.0) / 100.0;
}

} // namespace

void CAnalyticEventProcessor::Send(SAnalyticInputKey key, uint32_t state, int64_t time,
                                   std::vector<EventAttributeList> lists)
{
    if (m_observer == nullptr)
        return;
    m_observer->OnAnalyticEvent(SAnalyticEvent(0, key.Device(), key.Input(), key.Sub(), state, time, std::move(lists)));
}

SAnalyticInputKey CAnalyticEventProcessor::FindHostRuleKey(int engineId, const char* cameraRuleId, uint8_t input)
{
    if (cameraRuleId == nullptr)
        return SAnalyticInputKey();
    auto engine = m_engineRules.find(engineId);
    if (engine == m_engineRules.end())
        return SAnalyticInputKey();
    // Goes from the camera's Id to the host rule by way of the unique name: engine 4 and Id "7"
    // give "4 - 7", which is then compared with the rules of the input. The camera rule must
    // therefore be stored in m_engineRules; a host rule alone is not enough.
    for (const CameraRuleParameters& rule : engine->second)
    {
        if (rule.Id != cameraRuleId)
            continue;
        const std::string uniqueName = MakeRuleEventName(engineId, rule).second;
        for (const SAnalyticRule& host : InputRules(input))
            if (host.deviceUniqueName == uniqueName)
                return host.key;
        return SAnalyticInputKey();
    }
    return SAnalyticInputKey();
}

SAnalyticInputKey CAnalyticEventProcessor::FindFaceRuleKey(int engineId, int faceRuleKind, uint8_t input)
{
    const char* name = nullptr;
    // Kind 1 is looked up under its engine. Kinds 2 and 3 go by name alone, so engineId has no
    // part in their result and the input's first rule with that name answers.
    switch (faceRuleKind)
    {
    case 1: return FindHostRuleKey(engineId, "facedetection", input);
    case 2: name = "Face Temperature"; break;
    case 3: name = "Face Mask off"; break;
    default: return SAnalyticInputKey();
    }
    for (const SAnalyticRule& host : InputRules(input))
        if (host.name == name)
            return host.key;
    return SAnalyticInputKey();
}

SAnalyticInputKey CAnalyticEventProcessor::FindContinuousRuleKey(uint8_t input)
{
    for (const SAnalyticRule& host : InputRules(input))
        if (host.name == "AnalyticsMetadata" && host.kind == "H")
            return host.key;
    return SAnalyticInputKey();
}

bool CAnalyticEventProcessor::IsEventMetaEnabled(SAnalyticInputKey key)
{
    if (m_ruleSet == nullptr)
        return false;
    // A key without a rule counts as disabled, so its events go out without attribute lists.
    const SAnalyticRuleLookup found = m_ruleSet->FindRule(key.Packed());
    return found.found && found.rule->enableEventMeta;
}

void CAnalyticEventProcessor::ProcessNotificationAnalytics(const tinyxml2::XMLElement* root, int64_t time,
                                                           SAnalyticInputKey key)
{
    if (root == nullptr)
        return;
    const uint8_t input = key.Input();
    const tinyxml2::XMLElement* engine = ChildElement(ChildElement(root, "MetadataDescription"), "Engine");
    int engineId = -1;
    ReadIntAttribute(engine, "Id", engineId);
    const tinyxml2::XMLElement* firstAlert = ChildElement(root, "ObjectAlert");
    // Engine ids start at 1 here; 0 is the id under which image alarms and motion zones are named.
    // Alerts without a usable engine are skipped, but the face and image alarms below still get
    // their turn.
    if (engine != nullptr && firstAlert != nullptr && engineId > 0)
        ForEachPrefixed(firstAlert, "ObjectAlert",
                        [&](const tinyxml2::XMLElement* alert) { ProcessObjectAlert(root, alert, engineId, input); });
    ProcessFaceAlarm(root, key);
    ProcessImageAlarms(root, key, time);
}

void CAnalyticEventProcessor::ProcessObjectAlert(const tinyxml2::XMLElement* root, const tinyxml2::XMLElement* alert,
                                                 int engineId, uint8_t input)
{
    // Each Rule of the alert is handled by itself: the returns in this lambda end one rule, and
    // the walk goes on to the next.
    ForEachPrefixed(ChildElement(alert, "Rule"), "Rule", [&](const tinyxml2::XMLElement* rule) {
        int ruleNumber = -1;
        ReadIntAttribute(rule, "Id", ruleNumber);
        // The Id is used in two forms: its text finds the host rule, and its number finds the
        // object classes stored for (engine, rule).
        const SAnalyticInputKey key = FindHostRuleKey(engineId, AttributeText(rule, "Id"), input);
        if (key.Packed() == 0)
            return;
        const int64_t time = ReadFrameTime(ChildElement(alert, "Frame"));
        const char* stateValue = AttributeText(ChildElement(alert, "State"), "Value");
        const std::string stateText = stateValue != nullptr ? stateValue : "";

        std::vector<EventAttributeList> lists;
        // The lists are built only if the host rule asks for event metadata; otherwise the events
        // below still go out, with no lists.
        if (IsEventMetaEnabled(key))
        {
            const SMetadataRect<double> viewPort = ReadRectangleAttributes(
                ChildElement(ChildElement(ChildElement(root, "MetadataDescription"), "InputStream"), "ViewPort"));
            const tinyxml2::XMLElement* first = ChildElement(ChildElement(alert, "Objects"), "Object");
            // Siblings are taken whatever their name; one without a BoundingBox or a tracking id
            // is passed over and does not count towards the limit of 64.
            for (const tinyxml2::XMLElement* object = first; object != nullptr && lists.size() < kMaxObjectsPerEvent;
                 object = object->NextSiblingElement())
            {
                const tinyxml2::XMLElement* box = ChildElement(object, "BoundingBox");
                std::string id;
                if (box == nullptr || !TrackingId(object, id))
                    continue;
                SObjectClassification classification;
                ReadObjectClassification(object, false, classification);
                EventAttributeList list;
                // An object without a class label carries no class.
                if (!classification.Label.empty() &&
                    MatchesObjectClass(engineId, ruleNumber, classification.Label.c_str()))
                {
                    // An object whose class the rule does not list is still reported, with its id,
                    // box and state but without class, confidence or colours.
                    AppendClassification(list, classification);
                    Add(list, "Confidence", classification.Confidence);
                    AppendColorAttributes(list, object, classification.Label, false);
                }
                Add(list, "ObjectId", id);
                AppendBox(list, box, viewPort);
                if (!stateText.empty())
                    Add(list, "State", stateText);
                lists.push_back(std::move(list));
            }
        }
        const char* type = AttributeText(rule, "Type");
        const bool stateful = type != nullptr && (std::strcmp(type, "Crowd") == 0 ||
                                                  std::strcmp(type, "Perimeter") == 0 ||
                                                  std::strcmp(type, "Queue") == 0);
        // Crowd, Perimeter and Queue alerts last for a while: "Open" sends a start, and any other
        // state text, also a missing one, sends an end.
        if (stateful)
        {
            Send(key, stateText == "Open" ? 1 : 0, time, std::move(lists));
            return;
        }
        // Other types are momentary: start and end carry the same time, so the host's event does
        // not stay open, and the attributes travel with the start only.
        Send(key, 1, time, std::move(lists));
        Send(key, 0, time, {});
    });
}

void CAnalyticEventProcessor::ProcessFaceAlarm(const tinyxml2::XMLElement* root, SAnalyticInputKey inputKey)
{
    const tinyxml2::XMLElement* analytics = ChildElement(root, "Analytics");
    const tinyxml2::XMLElement* alarm = ChildElement(analytics, "FaceAlarm");
    // When both elements are present FaceAlarm wins and the document counts as a start.
    const bool start = alarm != nullptr;
    if (!start)
        alarm = ChildElement(analytics, "FaceAlarmEnd");
    if (alarm == nullptr)
        return;
    const tinyxml2::XMLElement* engine = ChildElement(alarm, "Engine");
    int engineId = -1;
    ReadIntAttribute(engine, "Id", engineId);
    if (engine == nullptr || engineId < 1)
        return;
    int kind = -1;
    ReadIntAttribute(ChildElement(alarm, "Rule"), "Id", kind);
    const SAnalyticInputKey key = FindFaceRuleKey(engineId, kind, inputKey.Input());
    if (key.Packed() == 0)
        return;
    const int64_t time = ReadFrameTime(ChildElement(alarm, "Frame"));
    const tinyxml2::XMLElement* faces = ChildElement(alarm, "Faces");
    // Collected before the branches because both need them: an end event goes out for each id, and
    // an empty list on a start means that the alarm must be ended at once.
    std::vector<std::string> trackingIds;
    for (const tinyxml2::XMLElement* face = ChildElement(faces, "Face"); face != nullptr;
         face = face->NextSiblingElement("Face"))
    {
        if (const char* id = AttributeText(ChildElement(face, "Tracking"), "Id"))
            if (trackingIds.size() < kMaxObjectsPerEvent)
                trackingIds.push_back(id);
    }
    const bool meta = IsEventMetaEnabled(key);
    if (!start)
    {
        // Without tracking ids nothing is sent: the start of such an alarm was already followed by
        // its own end.
        for (const std::string& id : trackingIds)
        {
            std::vector<EventAttributeList> lists;
            if (meta)
            {
                EventAttributeList list;
                Add(list, "ObjectId", id);
                lists.push_back(std::move(list));
            }
            Send(key, 0, time, std::move(lists));
        }
        return;
    }

    if (!meta)
    {
        Send(key, 1, time, {});
    }
    else
    {
        if (g_faceIdCounter == 4294967295u)
            g_faceIdCounter = 1;
        const tinyxml2::XMLElement* viewPortElement =
            ChildElement(ChildElement(alarm, "InputStreamProperties"), "ViewPort");
        SMetadataRect<double> viewPort;
        if (viewPortElement != nullptr)
        {
            const SMetadataRect<int> ints = ReadIntRectangleAttributes(viewPortElement);
            viewPort = SMetadataRect<double>{static_cast<double>(ints.X0), static_cast<double>(ints.Y0),
                                             static_cast<double>(ints.X1), static_cast<double>(ints.Y1)};
        }
        std::vector<EventAttributeList> lists;
        bool sentPerFace = false;
        size_t faceCount = 0;
        for (const tinyxml2::XMLElement* face = ChildElement(faces, "Face");
             face != nullptr && faceCount < kMaxObjectsPerEvent; face = face->NextSiblingElement("Face"))
        {
            SFaceInfo info;
            // A face that cannot be read takes no place in the limit of 64 and uses up no
            // generated id.
            if (!ReadFaceInfo(face, info))
                continue;
            ++faceCount;
            EventAttributeList list;
            // A face without an id of its own gets a process-wide number, for example "face12", so
            // that two such faces in one alarm stay distinct.
            if (!info.Id.empty())
                Add(list, "ObjectId", info.Id);
            else
                Add(list, "ObjectId", "face" + std::to_string(g_faceIdCounter++));
            ipcam::SGenericRectangle<int> box;
            const SMetadataRect<double> corners{static_cast<double>(info.Box.X0), static_cast<double>(info.Box.Y0),
                                                static_cast<double>(info.Box.X1), static_cast<double>(info.Box.Y1)};
            // Without a view port the box is taken in its own coordinates and clamped; with one it
            // is scaled, and a box that cannot be scaled is left out.
            if (viewPortElement == nullptr)
                Add(list, "BoundingBox", ClampBox(info.Box));
            else if (ScaleBox(corners, viewPort, box))
                Add(list, "BoundingBox", box);
            if (kind == 3)
                Add(list, "FaceMask", std::string(info.MaskOn ? "on" : "off"));
            STemperatureReading temperature;
            ReadTemperature(face, temperature);
            // Zero or less counts as no reading and is tested before conversion.
            if (temperature.Value > 0)
            {
                // 98.7 with unit F gives 66.7 / 1.8 = 37.0555..., sent as 37.06. Any other unit is
                // passed on as Celsius.
                const double celsius =
                    temperature.Units == 'F' ? (temperature.Value - 32.0) / 1.8 : temperature.Value;
                Add(list, "FaceTemperature", RoundTwoDecimals(celsius));
            }
            lists.push_back(std::move(list));
            // With no tracked face, each face goes out in its own start event; if at least one is
            // tracked, all lists are gathered for the single start after the loop.
            if (trackingIds.empty())
            {
                Send(key, 1, time, std::move(lists));
                // A moved-from vector holds unspecified contents, so it is emptied before the next
                // face is added.
                lists.clear();
                sentPerFace = true;
            }
        }
        // Also covers an alarm with no readable face: the start is then sent without attribute
        // lists.
        if (!sentPerFace)
            Send(key, 1, time, std::move(lists));
    }
    // The camera will not end a face alarm whose faces it does not track.
    if (trackingIds.empty())
        Send(key, 0, time, {});
}

void CAnalyticEventProcessor::SendImageAlarm(const char* ruleId, uint32_t state, int64_t time, uint8_t input)
{
    // Image alarms belong to engine 0, so a camera rule with this Id must be stored there, for
    // example "BlurDetection" for "0 - BlurDetection".
    const SAnalyticInputKey key = FindHostRuleKey(0, ruleId, input);
    if (key.Packed() != 0)
        Send(key, state, time, {});
}

void CAnalyticEventProcessor::ProcessImageAlarms(const tinyxml2::XMLElement* root, SAnalyticInputKey key,
                                                 int64_t time)
{
    const tinyxml2::XMLElement* alarms = ChildElement(root, "Alarms");
    if (alarms == nullptr)
        return;
    // Focus is a lasting state with separate start and end elements; when both are present the
    // start wins.
    if (ChildElement(alarms, "OutOfFocus") != nullptr)
        SendImageAlarm("BlurDetection", 1, time, key.Input());
    else if (ChildElement(alarms, "OutOfFocusEnd") != nullptr)
        SendImageAlarm("BlurDetection", 0, time, key.Input());
    // Tested apart from focus, so one document can report both. Tamper has no end element here,
    // hence the immediate end with the same time.
    if (ChildElement(alarms, "Tamper") != nullptr)
    {
        SendImageAlarm("TamperDetection", 1, time, key.Input());
        SendImageAlarm("TamperDetection", 0, time, key.Input());
    }
}

void CAnalyticEventProcessor::ProcessMotionZone(int zone, int64_t time, int state, SAnalyticInputKey key,
                                                const std::string&)
{
    // Zone 2 gives "0 - Zone_2", the form MakeRuleEventName yields for engine 0 and Id "Zone_2".
    const std::string uniqueName = "0 - Zone_" + std::to_string(zone);
    for (const SAnalyticRule& host : InputRules(key.Input()))
    {
        if (host.kind == "M" && host.deviceUniqueName == uniqueName)
        {
            Send(host.key, state == 1 ? 1 : 0, time, {});
            return;
        }
    }
}

void CAnalyticEventProcessor::ProcessMetadataFrame(const tinyxml2::XMLElement* frame,
                                                   const SMetadataStreamDescription& description, int64_t time,
                                                   SAnalyticInputKey inputKey)
{
    const tinyxml2::XMLElement* objects = ChildElement(frame, "Objects");
    if (objects == nullptr)
        return;
    const SAnalyticInputKey key = FindContinuousRuleKey(inputKey.Input());
    if (key.Packed() == 0)
        return;
    std::vector<EventAttributeList> lists;
    for (const tinyxml2::XMLElement* object = ChildElement(objects, "Object");
         object != nullptr && lists.size() < kMaxObjectsPerEvent; object = object->NextSiblingElement())
    {
        // An object with a Summary child is read as final, which selects the final colour
        // attributes, for example FinalVehicleColor instead of Object.Vehicle.Color.
        const bool final = ChildElement(object, "Summary") != nullptr;
        SObjectClassification classification;
        ReadObjectClassification(object, final, classification);
        std::string id;
        // Unlike an alert, a frame needs a class label for each object it reports; the box may be
        // missing.
        if (classification.Label.empty() || !TrackingId(object, id))
            continue;
        EventAttributeList list;
        AppendClassification(list, classification);
        AppendColorAttributes(list, object, classification.Label, final);
        Add(list, "Confidence", classification.Confidence);
        Add(list, "ObjectId", id);
        AppendBox(list, ChildElement(object, "BoundingBox"), description.ViewPort);
        lists.push_back(std::move(list));
    }
    // All objects of the frame share one event with state 0, and a frame without usable objects
    // sends nothing.
    if (!lists.empty())
        Send(key, 0, time, std::move(lists));
}

void CAnalyticEventProcessor::ReportBlurAlarm(int state, SAnalyticInputKey key, int)
{
    // A negative state sends nothing, 0 sends an end and 1 or more a start.
    if (state < 0)
        return;
    SendImageAlarm("BlurDetection", state != 0 ? 1 : 0, MetadataNowNs(), key.Input());
}

void CAnalyticEventProcessor::ReportTamperAlarm(int state, SAnalyticInputKey key, int)
{
    // Unlike blur, 0 is ignored too: each tamper report already ends itself.
    if (state <= 0)
        return;
    const int64_t now = MetadataNowNs();
    SendImageAlarm("TamperDetection", 1, now, key.Input());
    SendImageAlarm("TamperDetection", 0, now, key.Input());
}

} // namespace analytics
} // namespace kalo3
