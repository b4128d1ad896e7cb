// Generated from sidecar.openrpc.json by @open-rpc/typings 1.13.1; do not edit.
// Regenerate with `node tests/node/api/typings.js` after changing the document.
// Methods are function types named after the method (login: Login); `OnEvent` is the type
// of a handler of the "_event" notifications, whose params are a `SidecarEvent`.

export type StringDoaGddGA = string;
export type NullQu0Arl1F = null;
/**
 *
 * The server's key in mcpServers.
 *
 */
export type String74KXRnmZ = string;
/**
 *
 * The server's id in the MCP registry, else its own id.
 *
 */
export type StringM8N0QvDf = string;
/**
 *
 * "INSTALLING", "STARTING", "READY" or "CRASHED" as the edge writes it.
 *
 */
export type StringJS6UgJ4K = string;
/**
 *
 * The tool's name as the MCP client lists it.
 *
 */
export type String4LqKIkTU = string;
export type OneOfNullQu0Arl1FStringDoaGddGABsU3LTQx = StringDoaGddGA | NullQu0Arl1F;
/**
 *
 * JSON Schema of the tool's arguments.
 *
 */
export interface ObjectSXQ5DGqm { [key: string]: any; }
type AlwaysTrue = any;
/**
 *
 * A tool of an MCP server. Entries the edge writes carry exactly these members; entries from the service are kept as they came.
 *
 */
export interface McpTool {
  name?: String4LqKIkTU;
  description?: OneOfNullQu0Arl1FStringDoaGddGABsU3LTQx;
  inputSchema?: ObjectSXQ5DGqm;
  [k: string]: any;
}
export type UnorderedSetOfMcpTooltqXPyj4J = McpTool[];
export interface ObjectBd6DQSjJ { [key: string]: any; }
export type UnorderedSetOfStringDoaGddGADvj0XlFa = StringDoaGddGA[];
export interface ObjectHAgrRKSz { [key: string]: any; }
export type BooleanVyG3AETh = boolean;
/**
 *
 * One MCP server installed on the edge. An open record: the edge writes tools, registryId, env and status always, serverId and id while the server is being installed or started, command and args when installed through the install function; members the service sets are kept.
 *
 */
export interface InstalledMcp {
  serverId?: String74KXRnmZ;
  id?: StringDoaGddGA;
  registryId?: StringM8N0QvDf;
  status?: StringJS6UgJ4K;
  tools?: UnorderedSetOfMcpTooltqXPyj4J;
  env?: ObjectBd6DQSjJ;
  command?: StringDoaGddGA;
  args?: UnorderedSetOfStringDoaGddGADvj0XlFa;
  config?: ObjectHAgrRKSz;
  enabled?: BooleanVyG3AETh;
  error?: OneOfNullQu0Arl1FStringDoaGddGABsU3LTQx;
  [k: string]: any;
}
export type StringBH0UTrI0 = "auth_success";
/**
 *
 * The API key of the current edge.
 *
 */
export type StringD1FLccDq = string;
export interface AuthSuccessPayload {
  apiKey: StringD1FLccDq;
}
/**
 *
 * An edge started: its key was accepted.
 *
 */
export interface AuthSuccessEvent {
  type: StringBH0UTrI0;
  payload: AuthSuccessPayload;
}
export type StringUUN3Q0X8 = "auth_error";
/**
 *
 * Why: the validation's own text ("Invalid API key", "No API key provided", ...), "Validation error: {error}", "Login error: {error}" or the edge's failure.
 *
 */
export type StringTcqmdRyk = string;
export interface AuthErrorPayload {
  message: StringTcqmdRyk;
}
/**
 *
 * A login failed.
 *
 */
export interface AuthErrorEvent {
  type: StringUUN3Q0X8;
  payload: AuthErrorPayload;
}
export type StringAc9LunjG = "edge:config_update";
/**
 *
 * The edge's id at the service; empty until the service confirmed the edge.
 *
 */
export type StringUQdClABV = string;
/**
 *
 * Display name; "Name uninitialized" until set.
 *
 */
export type StringW3JZah2V = string;
/**
 *
 * Absolute root folders of the user's workspaces: the only places the edge reads, writes, lists and synchronises.
 *
 */
export type UnorderedSetOfStringDoaGddGA5DnB6BdJ = StringDoaGddGA[];
/**
 *
 * MCP servers by server id.
 *
 */
export interface Object6P6ZWqSO { [key: string]: any; }
/**
 *
 * The MCP configuration file's content as read; its mcpServers member maps server id to {command, args, env}.
 *
 */
export interface ObjectWqq2Q3Ks { [key: string]: any; }
/**
 *
 * Path of the MCP file in use.
 *
 */
export type OneOfNullQu0Arl1FStringDoaGddGADZVO3Ofg = StringDoaGddGA | NullQu0Arl1F;
/**
 *
 * Id of the owning user.
 *
 */
export type StringOVZEYDS3 = string;
/**
 *
 * The edge's status as the service reports it ("OFFLINE" until it does).
 *
 */
export type String8OkNqhUg = string;
/**
 *
 * As the service sent it.
 *
 */
export type OneOfNullQu0Arl1FStringDoaGddGA5ARQdKe0 = StringDoaGddGA | NullQu0Arl1F;
/**
 *
 * The edge configuration record, whole. It is open: keys beyond these eleven that the service or a front end set are stored and mirrored as they are.
 *
 */
export interface EdgeConfig {
  id: StringUQdClABV;
  name: StringW3JZah2V;
  workspacepaths: UnorderedSetOfStringDoaGddGA5DnB6BdJ;
  installedMCPs: Object6P6ZWqSO;
  mcp_json: ObjectWqq2Q3Ks;
  mcp_config_path: OneOfNullQu0Arl1FStringDoaGddGADZVO3Ofg;
  ownerId: StringOVZEYDS3;
  status: String8OkNqhUg;
  isShellEnabled: BooleanVyG3AETh;
  isFileSystemEnabled: BooleanVyG3AETh;
  createdAt: OneOfNullQu0Arl1FStringDoaGddGA5ARQdKe0;
  [k: string]: any;
}
/**
 *
 * The whole edge configuration, after a change.
 *
 */
export interface EdgeConfigUpdateEvent {
  type: StringAc9LunjG;
  payload: EdgeConfig;
}
export type StringJapdlxLg = "active_workspaces_change";
/**
 *
 * Absolute folders of the workspaces being synchronised, in the order they became active.
 *
 */
export type UnorderedSetOfStringDoaGddGAvBzaLjFT = StringDoaGddGA[];
export interface ActiveWorkspacesPayload {
  activeWorkspaces: UnorderedSetOfStringDoaGddGAvBzaLjFT;
}
/**
 *
 * The workspaces being synchronised.
 *
 */
export interface ActiveWorkspacesChangeEvent {
  type: StringJapdlxLg;
  payload: ActiveWorkspacesPayload;
}
export type StringQQ4681Ow = "file_sync";
/**
 *
 * "create" for each file of a workspace's initial sync, also when it was unchanged or skipped; "modify" for a change seen afterwards.
 *
 */
export type String0FxvSjEk = "create" | "modify";
/**
 *
 * Absolute file path.
 *
 */
export type StringPymlAW3Y = string;
/**
 *
 * Absolute workspace folder.
 *
 */
export type StringNpwBRil6 = string;
/**
 *
 * Bytes; only when the file exists as the event is built.
 *
 */
export type IntegerY2SAM99K = number;
export interface FileSyncWritePayload {
  action: String0FxvSjEk;
  path: StringPymlAW3Y;
  workspace: StringNpwBRil6;
  size?: IntegerY2SAM99K;
}
/**
 *
 * A path under the workspace is being deleted (told before the deletion is sent, also for a path that is not a project file).
 *
 */
export type StringABqIKFhP = "delete";
export interface FileSyncDeletePayload {
  action: StringABqIKFhP;
  path: StringPymlAW3Y;
  workspace: StringNpwBRil6;
}
export type FileSyncPayload = FileSyncWritePayload | FileSyncDeletePayload;
/**
 *
 * Milliseconds since the Unix epoch when the event was built.
 *
 */
export type IntegerIJrkzxLf = number;
/**
 *
 * A file of a workspace was synchronised or is being deleted.
 *
 */
export interface FileSyncEvent {
  type: StringQQ4681Ow;
  payload: FileSyncPayload;
  timestamp: IntegerIJrkzxLf;
}
export type String7TgCru2W = "file_sync_complete";
/**
 *
 * Number of files in the workspace's project file set.
 *
 */
export type Integer0HF39Q4F = number;
export interface FileSyncCompletePayload {
  workspace: StringNpwBRil6;
  file_count: Integer0HF39Q4F;
}
/**
 *
 * A workspace's initial sync finished.
 *
 */
export interface FileSyncCompleteEvent {
  type: String7TgCru2W;
  payload: FileSyncCompletePayload;
}
export type StringTkCKsz8T = "ws_message";
/**
 *
 * The message type, for example "connected_edge" or "block:execute".
 *
 */
export type String0GaB8Fnw = string;
/**
 *
 * The type's members, normally an object; passed on as the service sent it.
 *
 */
export type Any1FZsuqKK = any;
/**
 *
 * A message from the service as it arrived, parsed, every member kept: the service's messages are objects with type and payload.
 *
 */
export interface ServiceMessage {
  type?: String0GaB8Fnw;
  payload?: Any1FZsuqKK;
  [k: string]: any;
}
/**
 *
 * A message the service sent to the edge, before the edge handles it.
 *
 */
export interface WsMessageEvent {
  type: StringTkCKsz8T;
  payload: ServiceMessage;
}
export type StringAlw8VuWe = "mcp_log";
export type StringLJImRQ2Z = "log";
/**
 *
 * The server's level name in lower case ("debug", "info", "notice", "warning", "error", ...); "info" when it gave none.
 *
 */
export type StringBjsVltX5 = string;
/**
 *
 * The server's logger name, "mcp-server" when it gave none.
 *
 */
export type StringZFGBcqbU = string;
/**
 *
 * The log data's extra object, if any.
 *
 */
export type OneOfNullQu0Arl1FObjectHAgrRKSzEgzamVi9 = ObjectHAgrRKSz | NullQu0Arl1F;
export interface McpLogRecord {
  type: StringLJImRQ2Z;
  level: StringBjsVltX5;
  logger: StringZFGBcqbU;
  message: StringDoaGddGA;
  extra: OneOfNullQu0Arl1FObjectHAgrRKSzEgzamVi9;
}
/**
 *
 * An MCP server sent a log message.
 *
 */
export interface McpLogEvent {
  type: StringAlw8VuWe;
  payload: McpLogRecord;
}
export type StringQ1QA6Lht = "mcp_stdout_error";
export type String7QYk6Qu4 = "stdout_error";
export type StringU0C5Av4X = "warning";
export type String4Z4VYaLk = "stdout";
/**
 *
 * The line, or the transport error's text.
 *
 */
export type StringW4STGn70 = string;
/**
 *
 * The kind of error as the MCP client names it.
 *
 */
export type StringFVXVZKET = string;
export interface McpStdoutErrorRecord {
  type: String7QYk6Qu4;
  level: StringU0C5Av4X;
  logger: String4Z4VYaLk;
  message: StringW4STGn70;
  raw_exception: StringFVXVZKET;
}
/**
 *
 * An MCP server wrote something that is not protocol traffic.
 *
 */
export interface McpStdoutErrorEvent {
  type: StringQ1QA6Lht;
  payload: McpStdoutErrorRecord;
}
export type StringOmkPtklh = "mcp_notification";
export type StringNNHiIQJu = "notification";
export type StringXfJgPxfB = "debug";
export type StringDlvPQwnw = "notifications";
/**
 *
 * "Received {notification_type}".
 *
 */
export type StringSXLjfSWG = string;
/**
 *
 * The MCP schema's name of the notification, for example "ToolListChangedNotification".
 *
 */
export type StringTThrwVAJ = string;
export interface McpNotificationRecord {
  type: StringNNHiIQJu;
  level: StringXfJgPxfB;
  logger: StringDlvPQwnw;
  message: StringSXLjfSWG;
  notification_type: StringTThrwVAJ;
}
/**
 *
 * An MCP server sent a notification.
 *
 */
export interface McpNotificationEvent {
  type: StringOmkPtklh;
  payload: McpNotificationRecord;
}
export type StringCSN0EFov = "mcp_request";
export type StringDUxo3M2P = "request";
export type StringAeWOcpbF = "requests";
/**
 *
 * "Received {request_type}".
 *
 */
export type StringIaHnoaPG = string;
/**
 *
 * The MCP schema's name of the request, for example "CreateMessageRequest".
 *
 */
export type StringEwnRFKpz = string;
export type Integer2AHOqbcQ = number;
/**
 *
 * The request's JSON-RPC id.
 *
 */
export type OneOfInteger2AHOqbcQStringDoaGddGAHo4NKZYC = StringDoaGddGA | Integer2AHOqbcQ;
export interface McpRequestRecord {
  type: StringDUxo3M2P;
  level: StringXfJgPxfB;
  logger: StringAeWOcpbF;
  message: StringIaHnoaPG;
  request_type: StringEwnRFKpz;
  request_id: OneOfInteger2AHOqbcQStringDoaGddGAHo4NKZYC;
}
/**
 *
 * An MCP server sent a request to the client.
 *
 */
export interface McpRequestEvent {
  type: StringCSN0EFov;
  payload: McpRequestRecord;
}
export type StringDpGqif7Z = "mcp_tool_call";
export type StringPu8SbPX9 = "tool_call";
/**
 *
 * The tool's own name: the listed name after the first "_", or the whole name when it has none.
 *
 */
export type StringPQhIf9Ls = string;
/**
 *
 * The listed name before the first "_", or "unknown".
 *
 */
export type String6IFtubUk = string;
/**
 *
 * The arguments the tool was called with.
 *
 */
export type Any1ZJzSEwm = any;
export type UnorderedSetOfObjectHAgrRKSzAfoBnX12 = ObjectHAgrRKSz[];
/**
 *
 * The result's MCP content blocks.
 *
 */
export type OneOfNullQu0Arl1FUnorderedSetOfObjectHAgrRKSzAfoBnX12QDnIMHlX = UnorderedSetOfObjectHAgrRKSzAfoBnX12 | NullQu0Arl1F;
export type BooleanMpOQqybp = boolean;
export interface McpToolCallSuccess {
  type: StringPu8SbPX9;
  call_tool: StringPQhIf9Ls;
  server_id: String6IFtubUk;
  arguments: Any1ZJzSEwm;
  result_json: OneOfNullQu0Arl1FUnorderedSetOfObjectHAgrRKSzAfoBnX12QDnIMHlX;
  success: BooleanMpOQqybp;
}
export type BooleanTVTC7Vy2 = boolean;
export interface McpToolCallFailure {
  type: StringPu8SbPX9;
  call_tool: StringPQhIf9Ls;
  server_id: String6IFtubUk;
  arguments: Any1ZJzSEwm;
  error: StringDoaGddGA;
  success: BooleanTVTC7Vy2;
}
/**
 *
 * A finished MCP tool call: result_json on success, error on failure.
 *
 */
export type McpToolCallRecord = McpToolCallSuccess | McpToolCallFailure;
/**
 *
 * An MCP tool call finished.
 *
 */
export interface McpToolCallEvent {
  type: StringDpGqif7Z;
  payload: McpToolCallRecord;
}
export type StringRD1M9Gs0 = "mcp_config_refreshed";
/**
 *
 * Servers read from the file; 0 for a missing or unreadable file.
 *
 */
export type Integer56Ls2NTV = number;
export interface McpConfigRefreshedPayload {
  configPath: StringDoaGddGA;
  serversLoaded: Integer56Ls2NTV;
}
/**
 *
 * A refresh_mcp_config reload finished.
 *
 */
export interface McpConfigRefreshedEvent {
  type: StringRD1M9Gs0;
  payload: McpConfigRefreshedPayload;
}
export type StringIxRmcdzi = "mcp_config_refresh_error";
export interface McpConfigRefreshErrorPayload {
  configPath: StringDoaGddGA;
  error: StringDoaGddGA;
}
/**
 *
 * A refresh_mcp_config reload failed.
 *
 */
export interface McpConfigRefreshErrorEvent {
  type: StringIxRmcdzi;
  payload: McpConfigRefreshErrorPayload;
}
/**
 *
 * "pong: " followed by the request's params: a text as it stands, any other value as compact JSON (absent params: null).
 *
 */
export type StringYOL6VQr6 = string;
/**
 *
 * "validating": the key is being checked; the outcome follows as an auth_success or auth_error event.
 *
 */
export type StringCTYY0V5B = "success" | "error" | "validating";
/**
 *
 * For people; the texts of each method are listed with the method.
 *
 */
export type StringS6G9AyIU = string;
export type StringXljhsKrU = "success" | "error";
/**
 *
 * The params of an _event notification: one of the event records, told apart by type.
 *
 */
export type SidecarEvent = AuthSuccessEvent | AuthErrorEvent | EdgeConfigUpdateEvent | ActiveWorkspacesChangeEvent | FileSyncEvent | FileSyncCompleteEvent | WsMessageEvent | McpLogEvent | McpStdoutErrorEvent | McpNotificationEvent | McpRequestEvent | McpToolCallEvent | McpConfigRefreshedEvent | McpConfigRefreshErrorEvent;
export interface PingResult {
  response: StringYOL6VQr6;
}
/**
 *
 * Result of login: a status record that may also say "validating".
 *
 */
export interface LoginStatusRecord {
  status: StringCTYY0V5B;
  message: StringS6G9AyIU;
}
/**
 *
 * Result of every method but ping, login and rpc.discover. Expected failures come back here with status "error", not as JSON-RPC errors.
 *
 */
export interface StatusRecord {
  status: StringXljhsKrU;
  message: StringS6G9AyIU;
}
/**
 *
 * This document. Its own schema is the OpenRPC meta-schema.
 *
 */
export interface OpenrpcDocument {
  openrpc: StringDoaGddGA;
  info: ObjectHAgrRKSz;
  methods: UnorderedSetOfObjectHAgrRKSzAfoBnX12;
  [k: string]: any;
}
/**
 *
 * Generated! Represents an alias to any of the provided schemas
 *
 */
export type AnyOfStringDoaGddGAOneOfNullQu0Arl1FStringDoaGddGABsU3LTQxStringDoaGddGABooleanVyG3AEThStringDoaGddGAStringUQdClABVStringW3JZah2VUnorderedSetOfStringDoaGddGA5DnB6BdJObject6P6ZWqSOObjectWqq2Q3KsOneOfNullQu0Arl1FStringDoaGddGADZVO3OfgStringOVZEYDS3String8OkNqhUgBooleanVyG3AEThBooleanVyG3AEThOneOfNullQu0Arl1FStringDoaGddGA5ARQdKe0StringDoaGddGASidecarEventPingResultLoginStatusRecordStatusRecordStatusRecordStatusRecordStatusRecordStatusRecordOpenrpcDocument = StringDoaGddGA | OneOfNullQu0Arl1FStringDoaGddGABsU3LTQx | BooleanVyG3AETh | StringUQdClABV | StringW3JZah2V | UnorderedSetOfStringDoaGddGA5DnB6BdJ | Object6P6ZWqSO | ObjectWqq2Q3Ks | OneOfNullQu0Arl1FStringDoaGddGADZVO3Ofg | StringOVZEYDS3 | String8OkNqhUg | OneOfNullQu0Arl1FStringDoaGddGA5ARQdKe0 | SidecarEvent | PingResult | LoginStatusRecord | StatusRecord | OpenrpcDocument;
export type Ping = (text: StringDoaGddGA) => Promise<PingResult>;
export type Login = (apiKey: OneOfNullQu0Arl1FStringDoaGddGABsU3LTQx, apiUrl: StringDoaGddGA, debug: BooleanVyG3AETh, add_workspace_path: StringDoaGddGA) => Promise<LoginStatusRecord>;
export type RegisterFileSyncHooks = () => Promise<StatusRecord>;
export type RegisterActiveWorkspacesHooks = () => Promise<StatusRecord>;
export type RegisterEdgeConfigHooks = () => Promise<StatusRecord>;
export type UpdateEdgeConfig = (id: StringUQdClABV, name: StringW3JZah2V, workspacepaths: UnorderedSetOfStringDoaGddGA5DnB6BdJ, installedMCPs: Object6P6ZWqSO, mcp_json: ObjectWqq2Q3Ks, mcp_config_path: OneOfNullQu0Arl1FStringDoaGddGADZVO3Ofg, ownerId: StringOVZEYDS3, status: String8OkNqhUg, isShellEnabled: BooleanVyG3AETh, isFileSystemEnabled: BooleanVyG3AETh, createdAt: OneOfNullQu0Arl1FStringDoaGddGA5ARQdKe0) => Promise<StatusRecord>;
export type RefreshMcpConfig = (configPath: StringDoaGddGA) => Promise<StatusRecord>;
export type RpcDiscover = () => Promise<OpenrpcDocument>;
export type OnEvent = (event: SidecarEvent) => Promise<void>;
