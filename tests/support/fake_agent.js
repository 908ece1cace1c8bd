// A stand-in for the tunnel agent, run by the supervisor's tests under Node. What it does is
// chosen by FAKE_AGENT_SCENARIO; FAKE_AGENT_REPORT names a file it writes what the test asks
// about to (written whole, then renamed into place, so a reader never sees half of it).
'use strict';
const fs = require('fs');
const childProcess = require('child_process');

const scenario = process.env.FAKE_AGENT_SCENARIO || 'idle';
const reportPath = process.env.FAKE_AGENT_REPORT;

function report(value) {
  if (!reportPath) return;
  fs.writeFileSync(reportPath + '.part', JSON.stringify(value));
  fs.renameSync(reportPath + '.part', reportPath);
}

function status(fields) {
  process.stdout.write('ORVO_STATUS ' + JSON.stringify(fields) + '\n');
}

function descriptors() {
  return fs.readdirSync('/proc/self/fd').map((fd) => {
    let target = '?';
    try {
      target = fs.readlinkSync('/proc/self/fd/' + fd);
    } catch (error) {
      // The descriptor readdir itself used is gone by now.
    }
    return [Number(fd), target];
  });
}

function stayAlive() {
  setInterval(() => {}, 60000);
}

// The agent's process id as its host sees it: /proc is the host's, while process.pid is the id
// in the agent's own PID namespace.
function hostPid() {
  return Number(fs.readFileSync('/proc/self/stat', 'utf8').split(' ')[0]);
}

const names = ['ORVO_GUI', 'NODE_OPTIONS', 'NODE_PATH', 'DEVICE_CODE', 'DEVICE_ID',
  'ACCESS_PASSWORD', 'LOCAL_PORT', 'LOCAL_HOST', 'RELAY_URL', 'FAKE_AGENT_KEPT'];

switch (scenario) {
  case 'report': {
    const env = {};
    for (const name of names) {
      if (Object.prototype.hasOwnProperty.call(process.env, name)) env[name] = process.env[name];
    }
    report({
      env, argv: process.argv.slice(1), cwd: process.cwd(), fds: descriptors(),
      pid: hostPid(), pgid: Number(fs.readFileSync('/proc/self/stat', 'utf8')
        .split(')').pop().trim().split(' ')[2]),
    });
    status({ online: true, device: '12345678', message: '在线' });
    stayAlive();
    break;
  }
  case 'lines': {
    // Status lines in the shapes a real agent's output may take, through a real pipe, then the
    // agent ends. Each line that must not count would leave its mark on the final status.
    process.stdout.write('starting up\r\n');
    process.stdout.write(Buffer.from([0x4f, 0x52, 0xff, 0xfe, 0x0a]));  // not UTF-8
    status({ online: true, device: '42', message: 'first' });
    // Longer than any line the reader keeps; its cut-off rest must not count as a status line.
    process.stdout.write('x'.repeat(70000) + 'ORVO_STATUS {"online":false,"error":"cut"}\n');
    process.stdout.write('ORVO_STATUS {"online":false,"error":"overlong","message":"' +
      'm'.repeat(70000) + '"}\n');
    process.stdout.write('ORVO_STATUS {"online":false,"message":"second"}\r\n');
    // The last line has no line feed.
    process.stdout.write('ORVO_STATUS {"online":false,"message":"third"}', () => process.exit(0));
    break;
  }
  case 'hints':
    process.stderr.write('warning: something harmless\n');
    process.stderr.write(Buffer.from([0xc3, 0x28, 0x0a]));  // not UTF-8
    process.stderr.write('Error: EPERM: operation not permitted, MODULE_NOT_FOUND\r\n');
    stayAlive();
    break;
  case 'exit-after-status':
    status({ online: true, device: '5555', message: 'bye' });
    process.stdout.write('ORVO_STATUS {"online":true,"device":"5555","message":"last"}',
      () => process.exit(0));
    break;
  case 'grandchild': {
    // A descendant in the agent's own group, holding the agent's pipes open.
    childProcess.spawn('sleep', ['300'], { stdio: 'inherit' });
    report({ pid: hostPid() });
    status({ online: true, device: '1', message: 'with grandchild' });
    stayAlive();
    break;
  }
  case 'escaped-grandchild': {
    // A descendant that leaves the agent's group (as a daemonising helper would) and keeps
    // the agent's standard output and error open after the agent is gone.
    const child = childProcess.spawn('sleep', ['300'], {
      stdio: ['ignore', 'inherit', 'inherit'], detached: true,
    });
    child.unref();
    report({ pid: hostPid() });
    stayAlive();
    break;
  }
  case 'tree': {
    // What a real agent's relay client may do: a child in a process group of its own and one in
    // a session of its own (Node's detached), both with the agent's environment and so with the
    // access password. The report tells what the agent sees of its user, and of a file it made.
    childProcess.spawn('perl', ['-e', 'setpgrp(0, 0) or die; exec @ARGV', 'sleep', '300'],
      { stdio: 'ignore' });
    childProcess.spawn('sleep', ['300'], { stdio: 'ignore', detached: true }).unref();
    const made = reportPath + '.made';
    fs.writeFileSync(made, 'made');
    report({ pid: hostPid(), uid: process.getuid(), gid: process.getgid(),
      made: { path: made, uid: fs.statSync(made).uid, gid: fs.statSync(made).gid } });
    stayAlive();
    break;
  }
  case 'reach-server': {
    // Asks the local server for its page where the environment says it is.
    const url = 'http://' + process.env.LOCAL_HOST + ':' + process.env.LOCAL_PORT + '/';
    require('http').get(url, (response) => {
      response.resume();
      report({ port: process.env.LOCAL_PORT, status: response.statusCode });
    }).on('error', (error) => report({ port: process.env.LOCAL_PORT, error: error.message }));
    stayAlive();
    break;
  }
  default:
    status({ online: false, message: 'idle' });
    stayAlive();
}
