#pragma once
// A test in a home folder of its own with the portal's loopback stand-in, behind the openssl
// test authority its suite makes once.
#include "maintenance/tests/portalstandin.hpp"
#include "settings/tests/support.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace maintenancetest {

class PortalTest : public testsupport::HomeTest {
protected:
    static void SetUpTestSuite() {
        pkiDir_ = new QTemporaryDir;
        pki_ = new TestPki(TestPki::make(pkiDir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pkiDir_;
        pki_ = nullptr;
        pkiDir_ = nullptr;
    }
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(pki_->ok) << "openssl could not make the test certificates";
        portal_ = std::make_unique<PortalStandIn>(*pki_);
        ASSERT_TRUE(portal_->listening());
    }

    static inline QTemporaryDir* pkiDir_ = nullptr;
    static inline TestPki* pki_ = nullptr;
    std::unique_ptr<PortalStandIn> portal_;
};

}  // namespace maintenancetest
