#pragma once
// Records of the service's REST API. They are JSON objects as the service sends them: every
// member is optional and the edge passes them on unchecked, so they stay open JSON values.
//
//   Project          id, name, description, isPublic, ownerId, ownerEmail, todoIds,
//                    readAccessIds, writeAccessIds, readAccessEmails, writeAccessEmails, context,
//                    projectSettingsId, isDefault, status, createdAt, updatedAt, archivedAt,
//                    deletedAt, dataSourceIds
//   ProjectSettings  id, projectId, createdAt, updatedAt
//   ProjectListItem  project, settings
//   AgentSettings    id, name, ownerId, createdAt, systemMessage, mcpConfigs, edgesMcpConfigs,
//                    skills, model, plannerModel, automaticInstantDiff, automaticRunShell
//   TodoMessage      id, createdAt, blockTypes, blocks, ctx, runMeta, stop_sequence,
//                    scheduledTimestamp, todoId, role, content, agentSettingsId, attachmentIds,
//                    attachments
//   Todo             id, projectId, status, agentSettingsId, content, messageIds, messages,
//                    createdAt, lastActivityAt, scheduledTimestamp, isNewTodo

#include <functional>
#include <optional>
#include <vector>

#include "core/json.hpp"

namespace corvane {

using Project = Json;
using ProjectSettings = Json;
using ProjectListItem = Json;
using AgentSettings = Json;
using TodoMessage = Json;
using Todo = Json;

// The first item, in order, for which `condition` holds; `condition` is not called for the
// items after it.
template <typename T, typename Condition>
std::optional<T> findBy(const std::vector<T>& items, Condition&& condition) {
  for (const auto& item : items)
    if (condition(item)) return item;
  return std::nullopt;
}

// The same over a JSON list (anything else holds no items).
inline std::optional<Json> findBy(const Json& items,
                                  const std::function<bool(const Json&)>& condition) {
  if (!items.is_array()) return std::nullopt;
  for (const auto& item : items)
    if (condition(item)) return item;
  return std::nullopt;
}

}  // namespace corvane
