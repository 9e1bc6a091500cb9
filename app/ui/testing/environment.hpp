#pragma once
// The environment of a view test program: one offscreen application over a private home
// (a temporary folder), made before the first test and gone after the last.
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <memory>

namespace talvane::uitest {

class OffscreenEnvironment : public ::testing::Environment {
public:
    explicit OffscreenEnvironment(const char* name) : name_(name) {}
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        pointHomeAt(home_->path());
        app_ = makeOffscreenApplication(name_);
    }
    void TearDown() override {
        app_.reset();
        home_.reset();
    }

private:
    const char* name_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<QGuiApplication> app_;
};

}  // namespace talvane::uitest
