// How a front end uses api/sidecar.d.ts. `typings.js --check` compiles it (it never runs): the
// declarations must keep telling events apart by `type` and give the records their members.
import type {
  EdgeConfig,
  LoginStatusRecord,
  OnEvent,
  PingResult,
  SidecarEvent,
  StatusRecord,
} from '../../../api/sidecar';

export function describe(event: SidecarEvent): string {
  switch (event.type) {
    case 'auth_success':
      return `logged in with ${event.payload.apiKey}`;
    case 'auth_error':
      return event.payload.message;
    case 'file_sync': {
      const at = new Date(event.timestamp);
      const payload = event.payload;
      if (payload.action === 'delete') return `${payload.path} deleted at ${at.toISOString()}`;
      return `${payload.path}: ${payload.size ?? 'gone'} bytes`;
    }
    case 'edge:config_update': {
      const config: EdgeConfig = event.payload;
      return `${config.name}: ${config.workspacepaths.join(', ')}`;
    }
    case 'mcp_tool_call':
      return 'error' in event.payload ? event.payload.error : event.payload.call_tool;
    default:
      return event.type;
  }
}

export const onEvent: OnEvent = async (event) => {
  describe(event);
};

export function succeeded(reply: StatusRecord | LoginStatusRecord, pong: PingResult): boolean {
  return reply.status !== 'error' && pong.response.startsWith('pong: ');
}
