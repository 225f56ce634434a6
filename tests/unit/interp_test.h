// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// interp_test.h: the fixture the unit tests build on: a fresh interpreter
// of their own with the package loaded, and two ways to run a script in it.
#ifndef TAVO_INTERP_TEST_H
#define TAVO_INTERP_TEST_H

#include <gtest/gtest.h>
#include "tavoInt.h"

#include <string>

extern "C" int Tavo_Init(Tcl_Interp *interp);

class InterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        interp_ = Tcl_CreateInterp();
        ASSERT_EQ(Tavo_Init(interp_), TCL_OK);
    }
    void TearDown() override { Tcl_DeleteInterp(interp_); }

    // Runs a script that must succeed.
    void Eval(const std::string &script) {
        ASSERT_EQ(Tcl_Eval(interp_, script.c_str()), TCL_OK) << Tcl_GetStringResult(interp_);
    }
    // The result of a script that must succeed.
    std::string Value(const std::string &script) {
        EXPECT_EQ(Tcl_Eval(interp_, script.c_str()), TCL_OK) << Tcl_GetStringResult(interp_);
        return Tcl_GetStringResult(interp_);
    }

    // The record of the topmost layer of the channel that the variable
    // var names, or null.
    TransformControl *TopRecord(const std::string &var) {
        Tcl_Channel chan = Tcl_GetChannel(interp_, Value("set " + var).c_str(), nullptr);
        if (chan == nullptr) {
            return nullptr;
        }
        Tcl_Channel top = Tcl_GetTopChannel(chan);
        return Tcl_GetChannelType(top) == &transformChannelType
                ? static_cast<TransformControl *>(Tcl_GetChannelInstanceData(top))
                : nullptr;
    }

    Tcl_Interp *interp_ = nullptr;
};

#endif  // TAVO_INTERP_TEST_H
