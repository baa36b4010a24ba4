// The switch of a Feishu/Lark app's event delivery to the long connection:
// after an app was created by registration, its event subscription is set to
// "websocket" with the events the transport needs, so messages reach the
// gateway without a public callback address and without a visit to the
// developer console.
//
// The call fetches its own tenant access token (no cache: it runs once per
// binding) and sends the app secret only in that token request's body.
//
// Thread safety: a pure function of its arguments; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/httpx/httpx.h"

namespace parleyd::feishu {

// PATCH /open-apis/application/v7/applications/<app ID>/config with
// {"event": {"subscription_type": "websocket", "add_events": events}}.
// base_url empty: the Feishu open platform; http null: a client with a 30 s
// timeout. A refusal carries larkapi::APIError ("feishu openapi error %d: %s").
base::Error EnsureWebsocketEvents(const base::Ctx& ctx, const std::string& app_id, const std::string& app_secret,
                                  const std::string& base_url, const std::vector<std::string>& events,
                                  std::shared_ptr<const httpx::Client> http = nullptr);

}  // namespace parleyd::feishu
