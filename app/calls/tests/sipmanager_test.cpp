// The call-control interface as its callers see it: the engine choice, the published state
// of a fresh instance and the error texts.
#include "calls/sipmanager.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "settings/tests/support.hpp"

#include <QSignalSpy>

namespace {

using testsupport::HomeTest;

class EngineChoiceTest : public HomeTest {};

TEST_F(EngineChoiceTest, StoredValuesChooseTheEngine) {
    struct Case {
        const char* what;
        std::optional<QByteArray> file;  // none: no settings file at all
        SIPEngine expected;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, SIPEngine::kelvor},
        {"empty file", QByteArray(), SIPEngine::kelvor},
        {"pjsip", R"({"uiSettings":{"voiceEngine":"pjsip"}})", SIPEngine::pjsip},
        {"kelvor", R"({"uiSettings":{"voiceEngine":"kelvor"}})", SIPEngine::kelvor},
        {"PJSIP in capitals", R"({"uiSettings":{"voiceEngine":"PJSIP"}})", SIPEngine::kelvor},
        {"pjsip with a blank", R"({"uiSettings":{"voiceEngine":"pjsip "}})", SIPEngine::kelvor},
        {"a number", R"({"uiSettings":{"voiceEngine":1}})", SIPEngine::kelvor},
        {"null", R"({"uiSettings":{"voiceEngine":null}})", SIPEngine::kelvor},
        {"truncated JSON", R"({"uiSettings":{"voiceEngine":"pjsip")", SIPEngine::kelvor},
        {"uiSettings of the wrong type", R"({"uiSettings":["pjsip"]})", SIPEngine::kelvor},
        {"uiSettings without voiceEngine", R"({"uiSettings":{"logLevel":"trace"}})", SIPEngine::kelvor},
        {"voiceEngine at the top level", R"({"voiceEngine":"pjsip"})", SIPEngine::kelvor},
        {"top level an array", R"([{"uiSettings":{"voiceEngine":"pjsip"}}])", SIPEngine::kelvor},
        {"top level a text", R"("pjsip")", SIPEngine::kelvor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = appFolder_ + "/settings.json";
        QFile::remove(path);
        if (c.file) writeAll(path, *c.file);
        EXPECT_EQ(sipEngineStored(), c.expected);
    }
}

}  // namespace
