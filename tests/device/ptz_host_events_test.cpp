/*
 * Follows an auxiliary PTZ command from the camera's status reply to the host: the controller
 * learns the command from its configuration, gets the status On and is ticked, and the event sink
 * then sends one XML document, which a host callback collects.
 */
#include "control/ptz/PtzTestKit.h"
#include "device/PtzHostEvents.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ptztest;

namespace
{

// The device's sink for its PTZ controllers makes the host's event document.
std::vector<std::string>* g_documents = nullptr;
// The data is copied by its length, so it needs no terminating null.
extern "C" void CaptureDocument(SHostRecord* record, int)
{
    if (g_documents != nullptr && record->m_command == 4)
        g_documents->push_back(std::string(static_cast<const char*>(record->m_data), record->m_length));
}

TEST(PtzAuxEvent, DocumentToTheHost)
{
    std::vector<std::string> documents;
    g_documents = &documents;
    SetHostCallback(&CaptureDocument);
    FakePtzDevice device;
    {
        CPTZControl control("", 2, &device);
        control.SetEventSink(&CPtzHostEvents::Instance());
        device.AnswerLast("GetPTZConfig", FullPtzReply() + "PanShakeToDry=On,Off\r\nStatus=panshaketodry\r\n");
        // The length 19 is 18 characters plus the terminating null.
        control.HandlePTZStatus("panshaketodry=On\r\n", 19);
        control.Tick(5);
    }
    SetHostCallback(nullptr);
    g_documents = nullptr;
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_NE(documents[0].find("<Device Number=\"7\"><PTZ><AuxCommands Input=\"2\"><AuxCommand Name=\"PanShakeToDry\" "
                                "Value=\"On\" /></AuxCommands></PTZ></Device>"),
              std::string::npos)
        << documents[0];
}

} // namespace
