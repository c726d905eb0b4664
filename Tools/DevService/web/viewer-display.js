// The display the viewer asks for when the page opens: "display=matched" in the address asks
// for a display matched to this window, "display=mac" for the computer's own; anything else
// keeps the page's choice.
export function initialDisplayMode(params, fallback) {
  const wanted = params.get('display');
  return wanted === 'matched' || wanted === 'mac' ? wanted : fallback;
}
