// The stylesheet "/wren9.xsl" that turns the statistics document into a
// page in the operator's browser.
extern const char ns_statschannel_xsl[];

// Served as plain text and run by the browser, so nothing checks it at build time. The paths are
// relative to kel/wren/statistics and must match the element names written by generatexml and its
// helpers: rename "boot-time" there and the cell here turns empty without an error. Categorised
// counters are read as name and counter, zone counters by their own element names. The extern
// declaration above gives the array external linkage, which a const at namespace scope otherwise
// lacks in C++. The XML declaration must stay the very first characters, directly after the
// opening parenthesis.
const char ns_statschannel_xsl[] = R"XSL(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns="http://www.w3.org/1999/xhtml">
  <xsl:output method="html" indent="yes" version="4.0"/>
  <xsl:template match="kel/wren/statistics">
    <html>
      <head>
        <style type="text/css">
body { font-family: sans-serif; background-color: #ffffff; color: #000000; }
table { border-collapse: collapse; margin-bottom: 1em; }
th, td { border: 1px solid #ffffff; padding: 2px 8px; }
tr.rowh { text-align: center; border: 1px solid #000000; background-color: #8080ff; color: #ffffff; }
tr.row { text-align: right; border: 1px solid #000000; background-color: teal; color: #ffffff; }
tr.lrow { text-align: left; border: 1px solid #000000; background-color: teal; color: #ffffff; }
.header h1 { background-color: teal; color: #ffffff; padding: 4px; }
.statcounter { clear: both; padding-top: 1em; }
.statcounter h2 { background-color: #0000ff; color: #ffffff; padding: 2px 4px; }
.statcounter dl { float: left; width: 200px; margin: 2px; border: 1px solid #000000; }
.statcounter dt { font-weight: bold; text-align: center; }
.statcounter dd { margin: 0; text-align: center; }
h2 { clear: both; }
        </style>
        <title>WREN 9 Statistics</title>
      </head>
      <body>
        <div class="header"><h1>Wren 9 Configuration and Statistics</h1></div>

        <h2>Times</h2>
        <table>
          <tr class="lrow"><th>boot-time</th><td><xsl:value-of select="server/boot-time"/></td></tr>
          <tr class="lrow"><th>current-time</th><td><xsl:value-of select="server/current-time"/></td></tr>
        </table>

        <h2>Incoming Requests</h2>
        <table>
          <xsl:for-each select="server/requests/opcode">
            <tr class="lrow"><th><xsl:value-of select="name"/></th><td><xsl:value-of select="counter"/></td></tr>
          </xsl:for-each>
        </table>

        <h2>Incoming Queries</h2>
        <table>
          <xsl:for-each select="server/queries-in/rdtype">
            <tr class="lrow"><th><xsl:value-of select="name"/></th><td><xsl:value-of select="counter"/></td></tr>
          </xsl:for-each>
        </table>

        <xsl:for-each select="views/view">
          <h2>Outgoing Queries from View <xsl:value-of select="name"/></h2>
          <table>
            <xsl:for-each select="rdtype">
              <tr class="lrow"><th><xsl:value-of select="name"/></th><td><xsl:value-of select="counter"/></td></tr>
            </xsl:for-each>
          </table>
        </xsl:for-each>

        <div class="statcounter">
          <h2>Server Statistics</h2>
          <xsl:for-each select="server/nsstat">
            <dl><dt><xsl:value-of select="name"/></dt><dd><xsl:value-of select="counter"/></dd></dl>
          </xsl:for-each>
        </div>
        <div class="statcounter">
          <h2>Zone Maintenance Statistics</h2>
          <xsl:for-each select="server/zonestat">
            <dl><dt><xsl:value-of select="name"/></dt><dd><xsl:value-of select="counter"/></dd></dl>
          </xsl:for-each>
        </div>
        <div class="statcounter">
          <h2>Resolver Statistics (Common)</h2>
          <xsl:for-each select="server/resstat">
            <dl><dt><xsl:value-of select="name"/></dt><dd><xsl:value-of select="counter"/></dd></dl>
          </xsl:for-each>
        </div>
        <xsl:for-each select="views/view">
          <div class="statcounter">
            <h2>Resolver Statistics for View <xsl:value-of select="name"/></h2>
            <xsl:for-each select="resstat">
              <dl><dt><xsl:value-of select="name"/></dt><dd><xsl:value-of select="counter"/></dd></dl>
            </xsl:for-each>
          </div>
        </xsl:for-each>

        <xsl:for-each select="views/view">
          <h2>Cache DB RRsets for View <xsl:value-of select="name"/></h2>
          <table>
            <xsl:for-each select="cache/rrset">
              <tr class="lrow"><th><xsl:value-of select="name"/></th><td><xsl:value-of select="counter"/></td></tr>
            </xsl:for-each>
          </table>
        </xsl:for-each>

        <div class="statcounter">
          <h2>Socket I/O Statistics</h2>
          <xsl:for-each select="server/sockstat">
            <dl><dt><xsl:value-of select="name"/></dt><dd><xsl:value-of select="counter"/></dd></dl>
          </xsl:for-each>
        </div>

        <xsl:for-each select="views/view">
          <h2>Zones for View <xsl:value-of select="name"/></h2>
          <table>
            <tr class="rowh">
              <th>Name</th><th>Class</th><th>Serial</th><th>Success</th><th>Referral</th>
              <th>NXRRSET</th><th>NXDOMAIN</th><th>Failure</th><th>XfrReqDone</th><th>XfrRej</th>
            </tr>
            <xsl:for-each select="zones/zone">
              <tr class="lrow">
                <td><xsl:value-of select="name"/></td>
                <td><xsl:value-of select="rdataclass"/></td>
                <td><xsl:value-of select="serial"/></td>
                <td><xsl:value-of select="counters/QrySuccess"/></td>
                <td><xsl:value-of select="counters/QryReferral"/></td>
                <td><xsl:value-of select="counters/QryNxrrset"/></td>
                <td><xsl:value-of select="counters/QryNXDOMAIN"/></td>
                <td><xsl:value-of select="counters/QryFailure"/></td>
                <td><xsl:value-of select="counters/XfrReqDone"/></td>
                <td><xsl:value-of select="counters/XfrRej"/></td>
              </tr>
            </xsl:for-each>
          </table>
        </xsl:for-each>

        <h2>Network Status</h2>
        <table>
          <tr class="rowh">
            <th>ID</th><th>Name</th><th>Type</th><th>References</th>
            <th>LocalAddress</th><th>PeerAddress</th><th>State</th>
          </tr>
          <xsl:for-each select="socketmgr/sockets/socket">
            <tr class="lrow">
              <td><xsl:value-of select="id"/></td>
              <td><xsl:value-of select="name"/></td>
              <td><xsl:value-of select="type"/></td>
              <td><xsl:value-of select="references"/></td>
              <td><xsl:value-of select="local-address"/></td>
              <td><xsl:value-of select="peer-address"/></td>
              <td><xsl:for-each select="states/state"><xsl:value-of select="."/><xsl:text> </xsl:text></xsl:for-each></td>
            </tr>
          </xsl:for-each>
        </table>

        <h2>Task Manager Configuration</h2>
        <table>
          <tr class="lrow"><th>Thread-Model</th><td><xsl:value-of select="taskmgr/thread-model/type"/></td></tr>
          <tr class="lrow"><th>Worker Threads</th><td><xsl:value-of select="taskmgr/thread-model/worker-threads"/></td></tr>
          <tr class="lrow"><th>Default Quantum</th><td><xsl:value-of select="taskmgr/thread-model/default-quantum"/></td></tr>
          <tr class="lrow"><th>Tasks Running</th><td><xsl:value-of select="taskmgr/thread-model/tasks-running"/></td></tr>
        </table>

        <h2>Tasks</h2>
        <table>
          <tr class="rowh"><th>ID</th><th>Name</th><th>References</th><th>State</th><th>Quantum</th></tr>
          <xsl:for-each select="taskmgr/tasks/task">
            <tr class="lrow">
              <td><xsl:value-of select="id"/></td>
              <td><xsl:value-of select="name"/></td>
              <td><xsl:value-of select="references"/></td>
              <td><xsl:value-of select="state"/></td>
              <td><xsl:value-of select="quantum"/></td>
            </tr>
          </xsl:for-each>
        </table>

        <h2>Memory Usage Summary</h2>
        <table>
          <xsl:for-each select="memory/summary/*">
            <tr class="lrow"><th><xsl:value-of select="name()"/></th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
        </table>

        <h2>Memory Contexts</h2>
        <table>
          <tr class="rowh">
            <th>ID</th><th>Name</th><th>References</th><th>TotalUse</th><th>InUse</th>
            <th>MaxUse</th><th>BlockSize</th><th>Pools</th><th>HiWater</th><th>LoWater</th>
          </tr>
          <xsl:for-each select="memory/contexts/context">
            <tr class="lrow">
              <td><xsl:value-of select="id"/></td>
              <td><xsl:value-of select="name"/></td>
              <td><xsl:value-of select="references"/></td>
              <td><xsl:value-of select="total"/></td>
              <td><xsl:value-of select="inuse"/></td>
              <td><xsl:value-of select="maxinuse"/></td>
              <td><xsl:value-of select="blocksize"/></td>
              <td><xsl:value-of select="pools"/></td>
              <td><xsl:value-of select="hiwater"/></td>
              <td><xsl:value-of select="lowater"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
)XSL";
