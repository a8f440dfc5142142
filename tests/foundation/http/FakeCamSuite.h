#pragma once
// A test suite sharing one simulated camera: started from the suite's scenario
// (JSON text) before its first test, stopped after its last.
//
//   const char kScenario[] = R"({"routes": [...]})";
//   class MyTest : public httptest::FakeCamSuite<kScenario> { ... s_cam->HttpBase() ... };

#include "support/FakeCam.h"

#include <gtest/gtest.h>

namespace httptest
{

template <const char* Scenario, bool WithHttps = true>
class FakeCamSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_cam = new testsupport::FakeCam();
        ASSERT_TRUE(s_cam->Start(Scenario, WithHttps));
    }
    static void TearDownTestSuite()
    {
        delete s_cam;
        s_cam = nullptr;
    }

    static testsupport::FakeCam* s_cam;
};

template <const char* Scenario, bool WithHttps>
testsupport::FakeCam* FakeCamSuite<Scenario, WithHttps>::s_cam = nullptr;

} // namespace httptest
