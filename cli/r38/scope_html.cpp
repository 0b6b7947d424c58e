// The page r38 scope --html writes: one file holding everything it shows, with no reference to
// anything outside it. At the top the overview picture and the list of bad spots; below, a panel
// for each stretch looked at closely, drawn by the page's own script from the data it carries:
// the signal (8 bits a sample, base64), the thresholds, the half-cycles, bits and bytes.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/r38/common.h"
#include "cli/r38/scope_render.h"
#include "decode/decision_margins.h"

namespace r38::cli {
namespace {

// Standard padded base64 of the samples read as unsigned bytes, so -1 goes out as 0xFF; the page's
// bytesOf undoes it with atob and the shift pair that restores the sign. Three samples make four
// characters. One sample left over makes two characters and "==". Two left over make three
// characters and "=".
std::string base64(const std::vector<std::int8_t>& values) {
  static constexpr char DIGITS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three. For example, 5 samples give (5 + 2) / 3 * 4
  // = 8.
  out.reserve((values.size() + 2) / 3 * 4);
  // Reads past the end give 0, so the last, short group can still form all 24 bits. The cast
  // through uint8_t keeps a negative sample from sign-extending into the higher bits of n.
  const auto byte = [&](std::size_t i) {
    return i < values.size() ? static_cast<std::uint32_t>(static_cast<std::uint8_t>(values[i]))
                             : 0u;
  };
  for (std::size_t i = 0; i < values.size(); i += 3) {
    // n holds the group's 24 bits, first sample highest; each 6-bit slice below picks one digit.
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += DIGITS[n >> 18 & 63];
    out += DIGITS[n >> 12 & 63];
    // Padding depends only on how many samples the group really had, not on the zero bits read for
    // the missing ones.
    out += i + 1 < values.size() ? DIGITS[n >> 6 & 63] : '=';
    out += i + 2 < values.size() ? DIGITS[n & 63] : '=';
  }
  return out;
}

// Numbers kept to the tenth (of a sample, of a count): finer says nothing on the page.
double tenth(double value) {
  // Rounds halves away from zero. For example, 3.14 becomes 31.4, then 31, then 3.1; 2.25 becomes
  // 22.5, then 23, then 2.3.
  return std::round(10 * value) / 10;
}

// Names a kind for the CSS class, the list item and the "kind" field the script compares against
// ("damaged", "uncertain"). ASKED breaks out of the switch to the final return, so a value
// matching no case is also named "asked".
const char* kind_name(audio::PanelKind kind) {
  switch (kind) {
    case audio::PanelKind::DAMAGED:
      return "damaged";
    case audio::PanelKind::LOST:
      return "lost";
    case audio::PanelKind::UNCERTAIN:
      return "uncertain";
    case audio::PanelKind::REPAIRED:
      return "repaired";
    case audio::PanelKind::ASKED:
      break;
  }
  return "asked";
}

// Flattens a panel into compact arrays the script reads by stride. Half-cycles use two characters
// each in "kinds", bits are triples (at, bit, margin) and bytes are quadruples (start, end, value,
// framed). Changing the order of any push here means changing the matching index arithmetic in
// SCRIPT.
nlohmann::ordered_json panel_data(const audio::ScopePanel& p) {
  using nlohmann::ordered_json;
  ordered_json cycles = ordered_json::array();
  std::string kinds;
  // Each half-cycle begins where the one before ends: their lengths place them, each the step
  // between two ends rounded to the tenth of a sample, so that rounding never accumulates.
  long long end = p.half_cycles.empty() ? 0 : std::llround(10.0 * p.half_cycles.front().start);
  for (const auto& c : p.half_cycles) {
    const long long next = std::llround(10.0 * (c.start + c.length));
    cycles.push_back(static_cast<double>(next - end) / 10);
    end = next;
    // c.kind goes in as is; the script looks it up in a colour table keyed 's', 'l' and 'x'. The
    // level character '1' draws the half-cycle in the upper half of its strip, and '0' in the
    // lower half.
    kinds += c.kind;
    kinds += c.level ? '1' : '0';
  }
  // Bit positions are already relative to the panel's first sample, like the signal indices;
  // verdict adds p.from back to compare them with the block.
  ordered_json bits = ordered_json::array();
  for (const auto& b : p.bits) {
    bits.push_back(tenth(b.at));
    bits.push_back(b.bit);
    bits.push_back(tenth(b.margin));
  }
  // framed goes out as 1 or 0 because the script tests it with === 1 to pick the red fill.
  ordered_json bytes = ordered_json::array();
  for (const auto& b : p.bytes) {
    bytes.push_back(tenth(b.start));
    bytes.push_back(tenth(b.end));
    bytes.push_back(b.value);
    bytes.push_back(b.framed ? 1 : 0);
  }
  // The signal starts at sample from, so the block is shifted into the same coordinates as the
  // signal indices. "first" seeds the running sum of cycle lengths in the script. "step" is how
  // many samples each threshold value covers. "wrong" is an index into bytes, and the script
  // treats a negative value as none.
  return {{"title", p.title},
          {"kind", kind_name(p.kind)},
          {"note", p.note},
          {"from", p.from},
          {"block",
           {tenth(p.block_from - static_cast<double>(p.from)),
            tenth(p.block_to - static_cast<double>(p.from))}},
          {"first", p.half_cycles.empty() ? 0.0 : tenth(p.half_cycles.front().start)},
          {"short", tenth(p.short_half_cycle)},
          {"scale", p.scale},
          {"step", audio::PANEL_THRESHOLD_STEP},
          {"signal", base64(p.signal)},
          {"threshold", base64(p.threshold)},
          {"cycles", std::move(cycles)},
          {"kinds", kinds},
          {"bits", std::move(bits)},
          {"bytes", std::move(bytes)},
          {"wrong", p.first_wrong_byte},
          {"truncated", p.truncated}};
}

// The page's script data: nothing in it may close the script element that holds it.
std::string script_safe(std::string json) {
  // JSON can only hold "</" inside a string, and JSON.parse reads "\/" as "/", so the data is
  // unchanged while the HTML parser never sees an end tag. Adding 3 skips the inserted characters
  // so the same spot is not found again.
  for (std::size_t at = 0; (at = json.find("</", at)) != std::string::npos; at += 3)
    json.replace(at, 2, "<\\/");
  return json;
}

// The class names here are the ones kind_name returns. The 296px canvas height is what draw lays
// its strips into: signal from 18 to 170, half-cycles at 182, bits at 228, bytes at 250.
constexpr char STYLE[] = R"(
body{font:14px sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:18px;margin:0 0 4px}h2{font-size:16px;margin:18px 0 6px}
#spots ol{margin:4px 0;padding-left:24px}#spots li{margin:2px 0}
#spots a{cursor:pointer}.damaged{color:#b00}.uncertain{color:#8a6000}.lost{color:#333}
.repaired{color:#2a7a2a}.asked{color:#2a4fa0}
.panel{border:1px solid #bbb;margin:14px 0;padding:8px;outline:none}
.panel:focus{border-color:#2a6fdb;box-shadow:0 0 0 2px #cfe0fb}
.panel h3{font-size:15px;margin:0 0 4px}.panel p{margin:2px 0;color:#444}
.panel canvas{display:block;width:100%;height:296px;cursor:grab;touch-action:none}
.legend span{display:inline-block;margin-right:14px}.sw{display:inline-block;width:12px;height:10px;margin-right:4px;vertical-align:middle}
.help{color:#555;font-size:12px}
)";

// Draws every panel from its data and wires zoom and pan: the wheel or + and - zoom about the
// pointer or the middle, dragging or the arrow keys pan, 0 shows the whole stretch, n and p go to
// the next and previous panel. The body's data-drawn attribute counts the panels drawn.
constexpr char SCRIPT[] = R"(
(function(){
'use strict';
const data=JSON.parse(document.getElementById('scope-data').textContent);
function bytesOf(b64){const s=atob(b64),a=new Int8Array(s.length);for(let i=0;i<s.length;i++)a[i]=(s.charCodeAt(i)<<24)>>24;return a;}
const panels=[],LEFT=70,RIGHT=8;
function draw(p){
  const c=p.canvas,ctx=c.getContext('2d'),dpr=window.devicePixelRatio||1;
  const W=c.clientWidth,H=c.clientHeight;
  if(c.width!==Math.round(W*dpr)||c.height!==Math.round(H*dpr)){c.width=Math.round(W*dpr);c.height=Math.round(H*dpr);}
  ctx.setTransform(dpr,0,0,dpr,0,0);ctx.clearRect(0,0,W,H);ctx.font='11px sans-serif';
  const d=p.d,a=p.view[0],b=p.view[1],L=LEFT,R=W-RIGHT,pw=R-L;
  const X=s=>L+(s-a)*pw/(b-a);
  const sigTop=18,sigBot=170,mid=(sigTop+sigBot)/2,half=(sigBot-sigTop)/2;
  const Y=v=>mid-v*half/127;
  // the block itself
  ctx.fillStyle=d.kind==='damaged'?'rgba(220,0,0,.08)':d.kind==='uncertain'?'rgba(224,160,0,.12)':'rgba(42,111,219,.07)';
  const bx0=Math.max(L,X(d.block[0])),bx1=Math.min(R,X(d.block[1]));if(bx1>bx0)ctx.fillRect(bx0,sigTop,bx1-bx0,H-sigTop-18);
  // time axis, in seconds of the recording
  const rate=data.rate,span=(b-a)/rate;let step=Math.pow(10,Math.floor(Math.log10(span/6)));
  for(const m of[1,2,5,10]){if(span/(step*m)<=8){step*=m;break;}}
  ctx.strokeStyle='#eee';ctx.fillStyle='#555';ctx.textAlign='center';
  const t0=(d.from+a)/rate;
  for(let t=Math.ceil(t0/step)*step;t<=(d.from+b)/rate;t+=step){const x=X(t*rate-d.from);ctx.beginPath();ctx.moveTo(x,sigTop);ctx.lineTo(x,H-16);ctx.stroke();ctx.fillText(t.toFixed(Math.max(0,-Math.floor(Math.log10(step)+1e-9))),x,H-4);}
  ctx.textAlign='right';ctx.fillText('s',W-2,H-4);
  // the thresholds and the mean
  ctx.strokeStyle='#c00';ctx.setLineDash([4,3]);
  for(const sign of[1,-1]){ctx.beginPath();let first=true;
    const i0=Math.max(0,Math.floor(a/d.step)),i1=Math.min(p.th.length-1,Math.ceil(b/d.step));
    const every=Math.max(1,Math.floor((i1-i0)/pw/2));
    for(let i=i0;i<=i1;i+=every){const x=X(i*d.step),y=Y(sign*p.th[i]);if(first){ctx.moveTo(x,y);first=false;}else ctx.lineTo(x,y);}
    ctx.stroke();}
  ctx.setLineDash([]);ctx.strokeStyle='#aaa';ctx.beginPath();ctx.moveTo(L,mid);ctx.lineTo(R,mid);ctx.stroke();
  // the signal: a line where samples are few, the least and most of each pixel where many
  const s0=Math.max(0,Math.floor(a)),s1=Math.min(p.sig.length-1,Math.ceil(b));
  ctx.strokeStyle='#222';ctx.beginPath();
  if((s1-s0)<pw*2){for(let i=s0;i<=s1;i++){const x=X(i),y=Y(p.sig[i]);if(i===s0)ctx.moveTo(x,y);else ctx.lineTo(x,y);}}
  else{const per=(s1-s0)/pw;for(let px=0;px<pw;px++){let lo=127,hi=-127;const e=Math.min(s1,Math.floor(s0+(px+1)*per));for(let i=Math.floor(s0+px*per);i<=e;i++){const v=p.sig[i];if(v<lo)lo=v;if(v>hi)hi=v;}ctx.moveTo(L+px+.5,Y(hi));ctx.lineTo(L+px+.5,Y(lo)+.5);}}
  ctx.stroke();
  ctx.fillStyle='#555';ctx.textAlign='right';ctx.fillText('signal',L-4,sigTop+8);ctx.fillText('thresholds',L-4,sigTop+20);
  // the half-cycles: short, long, or neither, high above the line and low below it
  const cyTop=182,cyH=34;
  ctx.fillText('half-',L-4,cyTop+14);ctx.fillText('cycles',L-4,cyTop+26);
  const col={s:'#2a6fdb',l:'#e08a1e',x:'#999'};
  for(let i=0;i<p.n;i++){const st=p.starts[i],len=d.cycles[i];if(st+len<a||st>b)continue;
    const k=d.kinds[2*i],hi=d.kinds[2*i+1]==='1';const x0=Math.max(L,X(st)),x1=Math.min(R,X(st+len));
    ctx.fillStyle=col[k];ctx.fillRect(x0,hi?cyTop:cyTop+cyH/2,Math.max(1,x1-x0-1),cyH/2);
    if(x1-x0>26){ctx.fillStyle='#fff';ctx.textAlign='center';ctx.fillText((len*14/d.short).toFixed(0),(x0+x1)/2,(hi?cyTop:cyTop+cyH/2)+12);}}
  // the bits, each where it was sampled; a close call (an edge nearer than data.close counts) in red
  const btTop=228;ctx.fillStyle='#555';ctx.textAlign='right';ctx.fillText('bits',L-4,btTop+12);
  ctx.textAlign='center';
  for(let i=0;i<p.nb;i++){const at=d.bits[3*i];if(at<a||at>b)continue;const x=X(at),close=d.bits[3*i+2]<data.close;
    ctx.strokeStyle=close?'#d00':'#666';ctx.beginPath();ctx.moveTo(x,sigTop);ctx.lineTo(x,btTop);ctx.globalAlpha=.25;ctx.stroke();ctx.globalAlpha=1;
    ctx.fillStyle=close?'#d00':'#222';if(pw/(b-a)*(d.short*4)>9)ctx.fillText(String(d.bits[3*i+1]),x,btTop+12);else ctx.fillRect(x-.5,btTop+4,1,d.bits[3*i+1]?9:4);}
  // the bytes, in hex; one whose stop bits failed in red, the first that went wrong outlined
  const byTop=250;ctx.fillStyle='#555';ctx.textAlign='right';ctx.fillText('bytes',L-4,byTop+14);
  for(let i=0;i<p.ny;i++){const st=d.bytes[4*i],en=d.bytes[4*i+1];if(en<a||st>b)continue;
    const x0=Math.max(L,X(st)),x1=Math.min(R,X(en)),ok=d.bytes[4*i+3]===1;
    ctx.fillStyle=ok?'#e8eef8':'#f6c9c9';ctx.fillRect(x0,byTop,Math.max(1,x1-x0-1),20);
    if(i===d.wrong){ctx.strokeStyle='#d00';ctx.lineWidth=2;ctx.strokeRect(x0,byTop,Math.max(2,x1-x0-1),20);ctx.lineWidth=1;}
    if(x1-x0>18){ctx.fillStyle=ok?'#223':'#900';ctx.textAlign='center';ctx.fillText(d.bytes[4*i+2].toString(16).toUpperCase().padStart(2,'0'),(x0+x1)/2,byTop+14);}}
  ctx.strokeStyle='#ccc';ctx.strokeRect(L,sigTop,pw,H-sigTop-18);
}
function clampView(p,a,b){const n=p.sig.length,min=8;if(b-a<min){const m=(a+b)/2;a=m-min/2;b=m+min/2;}
  if(b-a>n){a=0;b=n;}if(a<0){b-=a;a=0;}if(b>n){a-=b-n;b=n;}p.view=[Math.max(0,a),b];draw(p);}
function zoom(p,f,at){const[a,b]=p.view;const m=at===undefined?(a+b)/2:at;clampView(p,m-(m-a)*f,m+(b-m)*f);}
function pan(p,share){const[a,b]=p.view;clampView(p,a+(b-a)*share,b+(b-a)*share);}
function setup(el,d){
  const p={el:el,d:d,canvas:el.querySelector('canvas'),sig:bytesOf(d.signal),th:bytesOf(d.threshold),
    n:d.cycles.length,nb:d.bits.length/3,ny:d.bytes.length/4,starts:new Float64Array(d.cycles.length)};
  for(let i=0,at=d.first;i<p.n;i++){p.starts[i]=at;at+=d.cycles[i];}
  const n=p.sig.length;
  // start on the first byte that went wrong where one is known, else on the whole stretch
  if(d.wrong>=0){const m=(d.bytes[4*d.wrong]+d.bytes[4*d.wrong+1])/2,w=Math.max(d.short*120,(d.bytes[4*d.wrong+1]-d.bytes[4*d.wrong])*4);p.view=[m-w/2,m+w/2];}
  else{
    // else on the closest call within the block, where there is one
    let best=-1,least=data.close;
    for(let i=0;i<p.nb;i++){const at=d.bits[3*i];if(at>=d.block[0]&&at<=d.block[1]&&d.bits[3*i+2]<least){least=d.bits[3*i+2];best=i;}}
    if(best>=0){const m=d.bits[3*best],w=d.short*120;p.view=[m-w/2,m+w/2];}else p.view=[0,n];
  }
  p.home=[0,n];
  const sampleAt=ev=>{const r=p.canvas.getBoundingClientRect(),pw=r.width-LEFT-RIGHT;return p.view[0]+(ev.clientX-r.left-LEFT)*(p.view[1]-p.view[0])/pw;};
  p.canvas.addEventListener('wheel',ev=>{ev.preventDefault();zoom(p,ev.deltaY>0?1.25:0.8,sampleAt(ev));},{passive:false});
  let drag=null;
  p.canvas.addEventListener('pointerdown',ev=>{drag={x:ev.clientX,v:p.view.slice()};p.canvas.setPointerCapture(ev.pointerId);el.focus({preventScroll:true});});
  p.canvas.addEventListener('pointermove',ev=>{if(!drag)return;const r=p.canvas.getBoundingClientRect(),per=(drag.v[1]-drag.v[0])/(r.width-LEFT-RIGHT),dx=(ev.clientX-drag.x)*per;clampView(p,drag.v[0]-dx,drag.v[1]-dx);});
  p.canvas.addEventListener('pointerup',()=>{drag=null;});
  el.addEventListener('keydown',ev=>{const k=ev.key;let done=true;
    if(k==='+'||k==='=')zoom(p,0.5);else if(k==='-'||k==='_')zoom(p,2);
    else if(k==='ArrowLeft')pan(p,-0.25);else if(k==='ArrowRight')pan(p,0.25);
    else if(k==='0'||k==='Home')clampView(p,p.home[0],p.home[1]);
    else if(k==='n'||k==='p'){const i=panels.indexOf(p)+(k==='n'?1:-1);if(i>=0&&i<panels.length)go(i);}
    else done=false;
    if(done)ev.preventDefault();});
  panels.push(p);clampView(p,p.view[0],p.view[1]);
}
function go(i){const p=panels[i];p.el.scrollIntoView({block:'start'});p.el.focus({preventScroll:true});}
document.querySelectorAll('.panel').forEach((el,i)=>setup(el,data.panels[i]));
document.querySelectorAll('#spots a[data-panel]').forEach(a=>a.addEventListener('click',ev=>{ev.preventDefault();go(Number(a.dataset.panel));}));
window.addEventListener('resize',()=>panels.forEach(draw));
document.body.dataset.drawn=String(panels.length);
})();
)";

// Builds the page into out_ in one pass. It holds references to the source name and the report, so
// both must outlive it. write moves the text out, so each Page serves one call.
class Page {
 public:
  Page(const std::string& source, const audio::ScopeReport& r) : source_(source), r_(r) {}

  // The order of the output matters in three ways. The error counter goes in the head, before any
  // other script, so errors in SCRIPT are counted. The data element and every panel div must come
  // before SCRIPT, which reads them as soon as it runs. SCRIPT pairs the i-th .panel div with
  // data.panels[i], so panels() and data() must walk r_.panels in the same order.
  std::string write() {
    out_ += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>r38 scope: ";
    out_ += xml_escaped(source_);
    out_ += "</title>\n<style>";
    out_ += STYLE;
    // Script errors are counted on the body, where a test or a reader can see them.
    out_ +=
        "</style>\n<script>window.addEventListener('error',function(){var b=document.body;"
        "if(b)b.dataset.errors=String(Number(b.dataset.errors||0)+1);});</script>\n"
        "</head>\n<body data-errors=\"0\">\n<h1>";
    out_ += xml_escaped(source_) + "</h1>\n<p>";
    out_ += summary() + "</p>\n<section id=\"overview\">\n";
    out_ += svg_element(source_, r_);
    out_ += "</section>\n";
    spots();
    panels();
    out_ += "<script type=\"application/json\" id=\"scope-data\">";
    // The dump is compact with no indent and keeps non-ASCII as UTF-8. Invalid UTF-8 in a title or
    // note is replaced with U+FFFD instead of throwing.
    out_ += script_safe(data().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out_ += "</script>\n<script>";
    out_ += SCRIPT;
    out_ += "</script>\n</body></html>\n";
    // The move leaves out_ empty or unspecified; Page is not reused after this.
    return std::move(out_);
  }

 private:
  // Good and damaged counts always appear. Uncertain, lost and repaired counts appear only when
  // there are any.
  std::string summary() const {
    std::string text = std::to_string(r_.good_blocks) + " good blocks, " +
                       std::to_string(r_.damaged_total) + " damaged";
    if (r_.uncertain_total > 0) text += ", " + std::to_string(r_.uncertain_total) + " uncertain";
    if (!r_.lost.empty()) text += ", " + std::to_string(r_.lost.size()) + " lost";
    if (r_.repaired_total > 0) {
      text += "; " + std::to_string(r_.repaired_total) + " read only by a second reading";
    }
    return text;
  }

  // The list of bad spots, in tape order, each leading to its panel where it has one.
  void spots() {
    out_ += "<nav id=\"spots\">\n<h2>Bad spots</h2>\n";
    // The empty <ol> below is still written when there are no panels. The recording flag tells an
    // empty report of a recording from one of a tape image.
    if (r_.panels.empty()) {
      out_ += r_.recording ? "<p>None: every block read well on the first reading.</p>\n"
                           : "<p>A tape image holds no signal to look at closely: give the "
                             "recording it was made from.</p>\n";
    }
    out_ += "<ol>\n";
    for (std::size_t i = 0; i < r_.panels.size(); ++i) {
      const audio::ScopePanel& p = r_.panels[i];
      const double rate = r_.sample_rate;
      // data-panel carries the index the script's click handler passes to go(). The href to
      // panel-i is the plain link to the same div.
      out_ += "<li class=\"" + std::string(kind_name(p.kind)) + "\"><a href=\"#panel-" +
              std::to_string(i) + "\" data-panel=\"" + std::to_string(i) + "\">" +
              xml_escaped(p.title) + "</a> at " + clock_time(p.block_from / rate);
      if (!p.note.empty()) out_ += ": " + xml_escaped(p.note);
      out_ += "</li>\n";
    }
    out_ += "</ol>\n";
    // The spots count compares every bad spot with the panels that are not ASKED, since asked
    // panels are not bad spots. For example, 5 damaged, 2 uncertain and 1 lost make 8; with 3 such
    // panels the page says "and 5 more". When shown is not less than spots nothing is subtracted,
    // so the unsigned difference cannot wrap.
    const std::size_t spots =
        r_.damaged_total + r_.uncertain_total + r_.repaired_total + r_.lost.size();
    std::size_t shown = 0;
    for (const auto& p : r_.panels) shown += p.kind != audio::PanelKind::ASKED;
    if (spots > shown) {
      out_ += "<p>and " + std::to_string(spots - shown) +
              " more, not shown: r38 scope without --html lists them all, and --panel shows "
              "any of them.</p>\n";
    }
    out_ += "</nav>\n";
  }

  void panels() {
    // With no panels, the help text and legend are left out too, and spots() has already said why.
    if (r_.panels.empty()) return;
    out_ +=
        "<h2>A closer look</h2>\n<p class=\"help\">Each panel shows the signal as the reader "
        "sliced it (its offset removed) with the thresholds it had to cross, every half-cycle "
        "it made (its length in counts; a short one is 14), the bits the decoder sampled and the "
        "bytes they framed. Wheel or + and - zoom, drag or the arrow keys pan, 0 shows the whole "
        "stretch, n and p go to the next and previous panel.</p>\n"
        "<p class=\"legend\"><span><i class=\"sw\" style=\"background:#2a6fdb\"></i>short "
        "half-cycle</span><span><i class=\"sw\" style=\"background:#e08a1e\"></i>long "
        "half-cycle</span><span><i class=\"sw\" style=\"background:#999\"></i>neither</span>"
        "<span><i class=\"sw\" style=\"background:#f6c9c9\"></i>byte whose stop bits "
        "failed</span><span style=\"color:#d00\">red bit: a close call</span></p>\n";
    for (std::size_t i = 0; i < r_.panels.size(); ++i) {
      const audio::ScopePanel& p = r_.panels[i];
      const double rate = r_.sample_rate;
      // tabindex makes the div focusable, which the script's keydown handler and go() rely on. The
      // id is the target of the spot links.
      out_ += "<div class=\"panel " + std::string(kind_name(p.kind)) + "\" id=\"panel-" +
              std::to_string(i) + "\" tabindex=\"0\">\n<h3>" + xml_escaped(p.title) + "</h3>\n<p>";
      // The sample numbers are truncated toward zero, while the times come from the unrounded
      // positions.
      out_ += clock_time(p.block_from / rate) + " to " + clock_time(p.block_to / rate) +
              ", samples " + std::to_string(static_cast<long long>(p.block_from)) + " to " +
              std::to_string(static_cast<long long>(p.block_to));
      if (!p.note.empty()) out_ += "; " + xml_escaped(p.note);
      if (!p.how.empty())
        out_ += "; sliced as the reading &#8220;" + xml_escaped(p.how) + "&#8221;";
      out_ += "</p>\n<p>" + verdict(p) + "</p>\n<canvas></canvas>\n</div>\n";
    }
  }

  // What the bytes say: where the block first went wrong, when the framing shows it.
  static std::string verdict(const audio::ScopePanel& p) {
    // Counts cover the whole panel, including the signal around the block.
    std::string text = std::to_string(p.half_cycles.size()) + " half-cycles, " +
                       std::to_string(p.bits.size()) + " bits, " + std::to_string(p.bytes.size()) +
                       " bytes";
    if (p.first_wrong_byte >= 0) {
      // first_wrong_byte and block_first_byte both index p.bytes, so their difference plus one is
      // the byte's 1-based place in the block. For example, 7 and 3 give "byte 5". Masking with
      // 0xFF keeps the hex to two digits whatever the width or sign of value.
      const auto& wrong = p.bytes[static_cast<std::size_t>(p.first_wrong_byte)];
      const int in_block = p.first_wrong_byte - p.block_first_byte;
      char text_byte[160];
      std::snprintf(text_byte, sizeof text_byte,
                    "; the first byte that went wrong is byte %d of the block (read as 0x%02X, "
                    "its stop bits failed), outlined in red",
                    in_block + 1, wrong.value & 0xFF);
      text += text_byte;
    } else if (p.kind == audio::PanelKind::DAMAGED) {
      text += "; every byte was framed: the checksum alone shows the damage";
    }
    // This uses the same rule the script uses to choose the opening view: the least margin among
    // bits inside the block, with the first kept on ties. Here it is applied to the unrounded
    // numbers.
    if (p.first_wrong_byte < 0) {
      // The closest call within the block, which the panel opens on.
      const audio::PanelBit* closest = nullptr;
      for (const auto& bit : p.bits) {
        // bit.at is relative to from, while block_from and block_to are absolute samples.
        const double at = bit.at + static_cast<double>(p.from);
        if (at >= p.block_from && at <= p.block_to && (!closest || bit.margin < closest->margin))
          closest = &bit;
      }
      // Only a margin below TRUSTED_MARGIN is mentioned. The page colours bits below the same
      // value red, because data() sends it as "close".
      if (closest && closest->margin < TRUSTED_MARGIN) {
        char close[120];
        std::snprintf(close, sizeof close,
                      "; its closest call, a bit sampled %.1f counts from an edge, is in red",
                      closest->margin);
        text += close;
      }
    }
    // The script marks nothing for truncation itself; this sentence is the only place it shows.
    if (p.truncated) text += "; the block is longer than a panel shows: its start is shown";
    return text;
  }

  // "rate" turns sample offsets into seconds on the time axis. "close" is the margin under which a
  // bit counts as a close call, both in colour and in choosing where a panel opens.
  nlohmann::ordered_json data() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : r_.panels) list.push_back(panel_data(p));
    return {{"rate", r_.sample_rate}, {"close", TRUSTED_MARGIN}, {"panels", std::move(list)}};
  }

  // These are references, not copies: the Page lives only as long as the expression in html().
  const std::string& source_;
  const audio::ScopeReport& r_;
  std::string out_;
};

}  // namespace

// The temporary Page lasts until the end of the full expression, so its references to source and r
// stay valid while write runs.
std::string html(const std::string& source, const audio::ScopeReport& r) {
  return Page(source, r).write();
}

}  // namespace r38::cli
