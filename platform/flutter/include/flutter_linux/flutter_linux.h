// flutter_linux/flutter_linux.h
//
// The whole embedder interface in one include.
#ifndef FLUTTER_LINUX_FLUTTER_LINUX_H_
#define FLUTTER_LINUX_FLUTTER_LINUX_H_

#include "fl_binary_messenger.h"
#include "fl_dart_project.h"
#include "fl_engine.h"
#include "fl_message_codec.h"
#include "fl_method_call.h"
#include "fl_method_channel.h"
#include "fl_method_codec.h"
#include "fl_method_response.h"
#include "fl_plugin_registrar.h"
#include "fl_plugin_registry.h"
#include "fl_standard_message_codec.h"
#include "fl_standard_method_codec.h"
#include "fl_value.h"
#include "fl_view.h"

#endif  // FLUTTER_LINUX_FLUTTER_LINUX_H_
