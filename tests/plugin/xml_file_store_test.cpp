#include "ManagerTestKit.h"
#include "plugin/XmlFileStore.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace c3test;

namespace
{

TiXmlDocument MakeDocument(const std::string& value, int children = 1)
{
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement root("Orvedo");
    root.SetAttribute("Delta", 0);
    for (int i = 0; i < children; ++i)
    {
        TiXmlElement child("Device");
        child.SetAttribute("Number", i + 1);
        child.SetAttribute("ipAddress", value);
        root.InsertEndChild(child);
    }
    document.InsertEndChild(root);
    return document;
}

std::string ValueOf(TiXmlDocument& document)
{
    TiXmlElement* root = document.FirstChildElement("Orvedo");
    TiXmlElement* device = root != nullptr ? root->FirstChildElement("Device") : nullptr;
    const char* value = device != nullptr ? device->Attribute("ipAddress") : nullptr;
    return value != nullptr ? value : "";
}

mode_t ModeOf(const std::string& name)
{
    struct stat info;
    if (stat(name.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

} // namespace

TEST(XmlFileStore, SaveWritesIndentedOwnerOnlyFileAndNoCompanion)
{
    CTempDir dir;
    const std::string name = dir.File("corvane3.xml");
    std::string message;
    ASSERT_TRUE(SaveXmlFile(MakeDocument("a"), name.c_str(), &message)) << message;
    EXPECT_FALSE(Exists(name + ".pending"));
    EXPECT_EQ(ModeOf(name), 0600u);
    const std::string text = ReadWholeFile(name);
    EXPECT_NE(text.find("\n    <Device"), std::string::npos) << text;
}

TEST(XmlFileStore, SaveForcesOwnerOnlyOnAnExistingCompanion)
{
    CTempDir dir;
    const std::string name = dir.File("corvane3.xml");
    WriteWholeFile(name + ".pending", "old");
    chmod((name + ".pending").c_str(), 0644);
    ASSERT_TRUE(SaveXmlFile(MakeDocument("a"), name.c_str()));
    EXPECT_EQ(ModeOf(name), 0600u);
}

TEST(XmlFileStore, SaveRefusesASymlinkedCompanionAndLeavesItsTarget)
{
    CTempDir dir;
    const std::string name = dir.File("corvane3.xml");
    const std::string target = dir.File("elsewhere.txt");
    WriteWholeFile(target, "keep me");
    ASSERT_TRUE(SaveXmlFile(MakeDocument("old"), name.c_str()));
    ASSERT_EQ(symlink(target.c_str(), (name + ".pending").c_str()), 0);

    std::string message;
    EXPECT_FALSE(SaveXmlFile(MakeDocument("new"), name.c_str(), &message));
    EXPECT_EQ(message.rfind("create error ", 0), 0u) << message;
    EXPECT_EQ(ReadWholeFile(target), "keep me");
    TiXmlDocument loaded;
    ASSERT_TRUE(LoadXmlFile(loaded, name.c_str()));
    EXPECT_EQ(ValueOf(loaded), "old");
}

TEST(XmlFileStore, SaveIntoReadOnlyDirectoryFailsWithCreateError)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permission checks do not apply to root";
    CTempDir dir;
    const std::string sub = dir.File("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0500), 0);
    const std::string name = sub + "/corvane3.xml";
    std::string message;
    EXPECT_FALSE(SaveXmlFile(MakeDocument("a"), name.c_str(), &message));
    EXPECT_EQ(message.rfind("create error ", 0), 0u) << message;
    EXPECT_FALSE(Exists(name + ".pending"));
}

TEST(XmlFileStore, SaveIntoMissingDirectoryFailsWithCreateError)
{
    CTempDir dir;
    const std::string name = dir.File("absent/corvane3.xml");
    std::string message;
    EXPECT_FALSE(SaveXmlFile(MakeDocument("a"), name.c_str(), &message));
    EXPECT_EQ(message.rfind("create error 2 - ", 0), 0u) << message;
}

TEST(XmlFileStore, RenameFailureIsAFailureAndRemovesTheCompanion)
{
    CTempDir dir;
    // A directory in place of the real file: the rename cannot replace it.
    const std::string name = dir.File("corvane3.xml");
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    WriteWholeFile(name + "/inside", "x");
    std::string message;
    EXPECT_FALSE(SaveXmlFile(MakeDocument("a"), name.c_str(), &message));
    EXPECT_EQ(message.rfind("Failed to rename .xml.pending to .xml file ", 0), 0u) << message;
    EXPECT_FALSE(Exists(name + ".pending"));
}

TEST(XmlFileStore, RenameIntoAVanishedDirectoryIsAFailure)
{
    CTempDir dir;
    const std::string sub = dir.File("gone");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string name = sub + "/corvane3.xml";
    // The directory disappears between the companion's write and the rename.
    static std::string s_sub;
    s_sub = sub;
    SetXmlSaveHookForTest([](const char* companion) {
        unlink(companion);
        rmdir(s_sub.c_str());
    });
    std::string message;
    bool saved = SaveXmlFile(MakeDocument("a"), name.c_str(), &message);
    SetXmlSaveHookForTest(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_EQ(message.rfind("Failed to rename .xml.pending to .xml file 2 ", 0), 0u) << message;
}

TEST(XmlFileStore, LoadCases)
{
    struct SCase
    {
        const char* what;
        const char* real;    // null: absent
        const char* pending; // null: absent
        EXmlLoadResult result;
        const char* value;
        bool pendingRemains;
    };
    const std::string good = "<Orvedo><Device ipAddress=\"real\"/></Orvedo>";
    const std::string goodPending = "<Orvedo><Device ipAddress=\"pending\"/></Orvedo>";
    const SCase cases[] = {
        {"only a complete companion", nullptr, goodPending.c_str(), EXmlLoadResult::Loaded, "pending", false},
        {"complete companion beside the real file", good.c_str(), goodPending.c_str(), EXmlLoadResult::Loaded,
         "pending", false},
        {"truncated companion and a good real file", good.c_str(), "<Orvedo><Dev", EXmlLoadResult::Loaded, "real",
         true},
        {"companion cut off after its declaration and a good real file", good.c_str(), "<?xml ?>\n",
         EXmlLoadResult::Loaded, "real", true},
        {"neither file", nullptr, nullptr, EXmlLoadResult::Missing, "", false},
        {"damaged real file", "<Orvedo><Dev", nullptr, EXmlLoadResult::Damaged, "", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTempDir dir;
        const std::string name = dir.File("corvane3.xml");
        if (c.real != nullptr)
            WriteWholeFile(name, c.real);
        if (c.pending != nullptr)
            WriteWholeFile(name + ".pending", c.pending);
        TiXmlDocument document;
        EXPECT_EQ(LoadXmlFileChecked(document, name.c_str()), c.result);
        EXPECT_EQ(ValueOf(document), c.value);
        EXPECT_EQ(Exists(name + ".pending"), c.pendingRemains);
        if (c.result == EXmlLoadResult::Loaded && std::string(c.value) == "pending")
        {
            EXPECT_EQ(ReadWholeFile(name), goodPending);
        }
    }
}

// Host documents without a declaration are read byte for byte, so a name in
// Latin-1 reaches the stored description as it came. The stored file has a
// declaration, which made the reader take it as UTF-8: such a name then cut
// into the markup after it, the file was "damaged" at the next start and
// every stored device was lost.
TEST(XmlFileStore, TextThatIsNotUtf8ReadsBackAsWritten)
{
    for (const std::string& value : {std::string("Cam\xe9ra Entr\xe9""e"), std::string("\xe7\xe7\xe7\xe7\xe7"),
                                    std::string("Cam\xc3\xa9ra")})
    {
        CTempDir dir;
        const std::string name = dir.File("corvane3.xml");
        TiXmlDocument written = MakeDocument(value, 2);
        ASSERT_TRUE(SaveXmlFile(written, name.c_str()));
        TiXmlDocument read;
        ASSERT_EQ(LoadXmlFileChecked(read, name.c_str()), EXmlLoadResult::Loaded) << value;
        EXPECT_EQ(ValueOf(read), value);
        // A companion left by an interrupted save is adopted the same way.
        ASSERT_TRUE(SaveXmlFile(written, (name + ".pending").c_str()));
        TiXmlDocument adopted;
        ASSERT_EQ(LoadXmlFileChecked(adopted, name.c_str()), EXmlLoadResult::Loaded) << value;
        EXPECT_EQ(ValueOf(adopted), value);
        EXPECT_FALSE(Exists(name + ".pending"));
    }
}

TEST(XmlFileStore, KeepDamagedFileMovesItAsideUntouched)
{
    CTempDir dir;
    const std::string name = dir.File("corvane3.xml");
    WriteWholeFile(name, "<Orvedo><Dev");
    std::string kept = KeepDamagedXmlFile(name.c_str());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.rfind(name + ".damaged-", 0), 0u) << kept;
    EXPECT_EQ(ReadWholeFile(kept), "<Orvedo><Dev");
    EXPECT_FALSE(Exists(name));
}

TEST(XmlFileStore, TwoThreadsSavingNeverInterleave)
{
    CTempDir dir;
    const std::string name = dir.File("corvane3.xml");
    // Large documents, so that an unserialised save would mix their bytes.
    const TiXmlDocument a = MakeDocument(std::string(200, 'a'), 300);
    const TiXmlDocument b = MakeDocument(std::string(200, 'b'), 300);
    auto saver = [&](const TiXmlDocument& document) {
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(SaveXmlFile(document, name.c_str()));
    };
    auto loader = [&]() {
        for (int i = 0; i < 20; ++i)
        {
            TiXmlDocument loaded;
            if (LoadXmlFile(loaded, name.c_str()))
            {
                std::string value = ValueOf(loaded);
                EXPECT_TRUE(value == std::string(200, 'a') || value == std::string(200, 'b'));
            }
        }
    };
    std::thread first(saver, std::cref(a));
    std::thread second(saver, std::cref(b));
    std::thread third(loader);
    first.join();
    second.join();
    third.join();
    TiXmlDocument loaded;
    ASSERT_TRUE(LoadXmlFile(loaded, name.c_str()));
    const std::string value = ValueOf(loaded);
    EXPECT_TRUE(value == std::string(200, 'a') || value == std::string(200, 'b'));
    int count = 0;
    for (TiXmlElement* device = loaded.FirstChildElement("Orvedo")->FirstChildElement("Device"); device != nullptr;
         device = device->NextSiblingElement("Device"), ++count)
        EXPECT_EQ(device->Attribute("ipAddress"), value);
    EXPECT_EQ(count, 300);
    EXPECT_FALSE(Exists(name + ".pending"));
}

TEST(XmlFileStore, KillBetweenCompanionAndRenameIsRecoveredAtNextLoad)
{
    CTempDir dir;
    const std::string name = dir.File("corvane3.xml");
    ASSERT_TRUE(SaveXmlFile(MakeDocument("before"), name.c_str()));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        SetXmlSaveHookForTest([](const char*) { raise(SIGKILL); });
        SaveXmlFile(MakeDocument("after"), name.c_str());
        _exit(0); // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // The old file is intact and the complete companion waits beside it.
    TiXmlDocument real;
    ASSERT_TRUE(real.LoadFile(name.c_str()));
    EXPECT_EQ(ValueOf(real), "before");
    ASSERT_TRUE(Exists(name + ".pending"));

    TiXmlDocument loaded;
    ASSERT_TRUE(LoadXmlFile(loaded, name.c_str()));
    EXPECT_EQ(ValueOf(loaded), "after");
    EXPECT_FALSE(Exists(name + ".pending"));
    TiXmlDocument again;
    ASSERT_TRUE(LoadXmlFile(again, name.c_str()));
    EXPECT_EQ(ValueOf(again), "after");
}
